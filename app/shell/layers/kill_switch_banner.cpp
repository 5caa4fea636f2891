#include "app/shell/layers/kill_switch_banner.h"

#include "app/bundles/screens/kill_switch_notice_texts.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"

#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace Texts = KillSwitchNoticeTexts;

KillSwitchBanner::KillSwitchBanner(const std::optional<KillSwitchInfo>& policy, bool chinese, bool coreUpdateHint, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("kill_switch_banner_barrier_blur"));
    auto* card = new RoundedBox(this);
    card->setObjectName(QStringLiteral("kill_switch_banner_card"));
    card->setFill(role::of(&AppColors::surfaceRaised));
    card->setBorder(role::of(&AppColors::border));
    card->setRadius(18);
    m_card = card;

    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);

    auto* reason = new RoundedBox(card);
    reason->setObjectName(QStringLiteral("kill_switch_banner_reason_surface"));
    reason->setFill(role::atPercent(&AppColors::danger, 15));
    reason->setRadius(36);
    reason->setFixedSize(72, 72);
    auto* reasonLayout = new QVBoxLayout(reason);
    reasonLayout->setContentsMargins(0, 0, 0, 0);
    auto* emoji
        = new ThemedLabel(Texts::reasonEmoji(policy ? policy->reasonCode : QString()), role::of(&AppColors::textPrimary), 34, 400, reason);
    emoji->setObjectName(QStringLiteral("kill_switch_banner_emoji"));
    emoji->setAlignment(Qt::AlignCenter);
    reasonLayout->addWidget(emoji);
    column->addWidget(reason, 0, Qt::AlignHCenter);

    auto* title = new ThemedLabel(Texts::title(chinese), role::of(&AppColors::textPrimary), 20, 700, card);
    title->setObjectName(QStringLiteral("kill_switch_banner_title"));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);

    auto* body = new ThemedLabel(Texts::bodyText(policy, chinese, coreUpdateHint), role::of(&AppColors::textSecondary), 14, 400, card);
    body->setObjectName(QStringLiteral("kill_switch_banner_body"));
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignCenter);
    column->addWidget(body);

    if (const std::optional<QString> scope = Texts::scopeLabel(policy, chinese)) {
        auto* pill = new RoundedBox(card);
        pill->setObjectName(QStringLiteral("kill_switch_banner_scope_badge"));
        pill->setFill(role::atPercent(&AppColors::accent, 15));
        pill->setRadius(12);
        auto* pillLayout = new QVBoxLayout(pill);
        pillLayout->setContentsMargins(12, 4, 12, 4);
        auto* label = new ThemedLabel(*scope, role::of(&AppColors::accent), 12, 600, pill);
        label->setObjectName(QStringLiteral("kill_switch_banner_scope_text"));
        pillLayout->addWidget(label);
        column->addWidget(pill, 0, Qt::AlignHCenter);
    }
    if (const std::optional<QString> incident = Texts::incidentLine(policy, chinese)) {
        auto* line = new ThemedLabel(*incident, role::of(&AppColors::textMuted), 12, 400, card);
        line->setObjectName(QStringLiteral("kill_switch_banner_switch_id"));
        line->setFont([&] {
            QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            mono.setPixelSize(12);
            return mono;
        }());
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->setAlignment(Qt::AlignCenter);
        column->addWidget(line);
    }

    // Always enabled, and without effect: only a release of the switch removes the notice.
    auto* ack = new QPushButton(Texts::acknowledge(chinese), card);
    ack->setObjectName(QStringLiteral("kill_switch_banner_acknowledge"));
    ack->setMinimumHeight(44);
    applyButtonLook(ack, ButtonLook::filled);
    column->addWidget(ack);
}

void KillSwitchBanner::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const int cardWidth = std::min(width(), qBound(280, width() - 48, 520));
    const int cardHeight = m_card->layout()->totalHeightForWidth(cardWidth);
    m_card->setGeometry((width() - cardWidth) / 2, (height() - cardHeight) / 2, cardWidth, cardHeight);
}

void KillSwitchBanner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Black at 82 % over the card colour: opaque, nothing of the application shows through.
    const QRgb barrier = compositeOver(0xD1000000, AppColors::of(this).surfaceRaised);
    painter.fillRect(rect(), QColor::fromRgba(barrier));
}

void KillSwitchBanner::mousePressEvent(QMouseEvent* event)
{
    event->accept();
}
