#include "app/shell/layers/kill_switch_banner.h"

#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

KillSwitchBanner::KillSwitchBanner(const std::optional<KillSwitchInfo>& policy, bool chinese, bool coreUpdateHint, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("kill_switch_banner"));
    auto* card = new RoundedBox(this);
    card->setObjectName(QStringLiteral("kill_switch_banner_card"));
    card->setFill(role::of(&AppColors::surface));
    card->setBorder(role::of(&AppColors::border));
    card->setRadius(18);
    m_card = card;

    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    auto* title = new ThemedLabel(
        chinese ? QStringLiteral("服务暂停") : QStringLiteral("Service paused"), role::of(&AppColors::textPrimary), 20, 700, card);
    title->setObjectName(QStringLiteral("kill_switch_banner_title"));
    column->addWidget(title);

    QStringList lines;
    if (policy) {
        const QString message = !policy->userMessage.trimmed().isEmpty() ? policy->userMessage : policy->reasonMessage;
        if (!message.trimmed().isEmpty())
            lines << message.trimmed();
        if (!policy->scope.isEmpty())
            lines << (chinese ? QStringLiteral("范围：") : QStringLiteral("Scope: ")) + policy->scope
                    + (policy->scopeValue.isEmpty() ? QString() : QStringLiteral(" · ") + policy->scopeValue);
        if (!policy->switchId.isEmpty())
            lines << (chinese ? QStringLiteral("编号：") : QStringLiteral("Switch: ")) + policy->switchId;
    }
    if (coreUpdateHint)
        lines << (chinese ? QStringLiteral("请更新到最新版本。") : QStringLiteral("Please update to the latest version."));
    auto* body = new ThemedLabel(lines.join(QLatin1Char('\n')), role::of(&AppColors::textSecondary), 14, 400, card);
    body->setObjectName(QStringLiteral("kill_switch_banner_body"));
    body->setWordWrap(true);
    column->addWidget(body);

    auto* ack = new QPushButton(chinese ? QStringLiteral("知道了") : QStringLiteral("I understand"), card);
    ack->setObjectName(QStringLiteral("kill_switch_banner_acknowledge"));
    ack->setMinimumHeight(48);
    column->addWidget(ack);
}

void KillSwitchBanner::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const int cardWidth = qBound(280, width() - 48, 520);
    const int cardHeight = m_card->layout()->totalHeightForWidth(cardWidth);
    m_card->setGeometry((width() - cardWidth) / 2, (height() - cardHeight) / 2, cardWidth, cardHeight);
}

void KillSwitchBanner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRgb barrier = compositeOver(0xD1000000, AppColors::of(this).surface); // black at 82 %
    painter.fillRect(rect(), QColor::fromRgba(barrier));
}

void KillSwitchBanner::mousePressEvent(QMouseEvent* event)
{
    event->accept();
}
