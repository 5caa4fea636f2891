#include "app/plans/screens/subscription_page.h"

#include "app/plans/plan_formats.h"
#include "app/plans/screens/v2board_plans_screen.h"
#include "app/shell/kit/breakpoints.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/state_panel.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

constexpr char32_t kOrdersIcon = 0xF2EF;
constexpr char32_t kActiveIcon = 0xE15A;
constexpr char32_t kInactiveIcon = 0xE33D;
constexpr char32_t kEndDateIcon = 0xF02F;
constexpr int kMaxWidth = 1180;

// The usage bar: a rounded track with the used share filled.
class PlanUsageBar : public QWidget {
public:
    PlanUsageBar(double fraction, bool active, QWidget* parent)
        : QWidget(parent)
        , m_fraction(fraction)
        , m_active(active)
    {
        setObjectName(QStringLiteral("subscription_usage_bar"));
        setFixedHeight(8);
        setProperty("fraction", fraction);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppColors& c = AppColors::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF track = QRectF(rect());
        QPainterPath path;
        path.addRoundedRect(track, 4, 4);
        p.fillPath(path, QColor::fromRgba(c.surfaceRaised));
        if (m_fraction <= 0)
            return;
        QRectF filled = track;
        filled.setWidth(track.width() * m_fraction);
        if (layoutDirection() == Qt::RightToLeft)
            filled.moveRight(track.right());
        QPainterPath fill;
        fill.addRoundedRect(filled, 4, 4);
        p.fillPath(fill, QColor::fromRgba(m_active ? c.accent : c.danger));
    }

private:
    double m_fraction;
    bool m_active;
};

QWidget* trafficColumn(const QString& label, const QString& value, const QString& key, QWidget* parent)
{
    auto* column = new QWidget(parent);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* caption = new ThemedLabel(label, role::of(&AppColors::textSecondary), 12, 500, column);
    caption->setWordWrap(true);
    layout->addWidget(caption);
    auto* number = new ThemedLabel(value, role::of(&AppColors::textPrimary), 18, 700, column);
    number->setObjectName(key);
    layout->addWidget(number);
    return column;
}

} // namespace

SubscriptionPage::SubscriptionPage(Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_in(std::move(inputs))
{
    setObjectName(QStringLiteral("subscription_page"));
    if (m_in.planName && !m_in.planName->isEmpty())
        m_state.planName = *m_in.planName;
    m_state.planId = m_in.planId.value_or(0);
    if (m_in.planId)
        m_state.noPlan = *m_in.planId == 0;
    if (m_in.planActive)
        m_state.planActive = *m_in.planActive;
    if (m_in.expiryText && !m_in.expiryText->isEmpty())
        m_state.expiryText = *m_in.expiryText;
    m_state.totalGb = m_in.totalGb;
    m_state.usedGb = m_in.usedGb;
    m_state.loading = !m_in.userLoaded;
    m_root = new QVBoxLayout(this);
    m_root->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

void SubscriptionPage::setInputs(Inputs inputs)
{
    const Inputs old = std::exchange(m_in, std::move(inputs));
    if (m_in.planName != old.planName)
        m_state.planName = m_in.planName.value_or(QString()).trimmed();
    if (m_in.planId && m_in.planId != old.planId) {
        m_state.planId = *m_in.planId;
        m_state.noPlan = *m_in.planId == 0;
    }
    if (m_in.planActive && m_in.planActive != old.planActive)
        m_state.planActive = *m_in.planActive;
    if (m_in.expiryText != old.expiryText)
        m_state.expiryText = m_in.expiryText.value_or(QString()).trimmed();
    m_state.totalGb = m_in.totalGb;
    m_state.usedGb = m_in.usedGb;
    m_state.loading = !m_in.userLoaded;
    rebuild();
}

double SubscriptionPage::usageFraction() const
{
    if (m_state.totalGb <= 0)
        return 0;
    return std::clamp(m_state.usedGb / m_state.totalGb, 0.0, 1.0);
}

void SubscriptionPage::rebuild()
{
    if (m_content) {
        m_root->removeWidget(m_content);
        m_content->deleteLater();
    }
    m_card = nullptr;
    m_plans = nullptr;
    m_cardMode = -1;
    const AppLocalizations& l = AppLocalizations::of(this);
    if (m_state.loading) {
        m_content = new QWidget(this);
        m_content->setObjectName(QStringLiteral("subscription_loading"));
        auto* layout = new QVBoxLayout(m_content);
        auto* ring = new ProgressRing(role::of(&AppColors::accent), 3.0, m_content);
        ring->setFixedSize(32, 32);
        layout->addWidget(ring, 0, Qt::AlignCenter);
        m_root->addWidget(m_content);
        return;
    }
    if (m_in.userLoaded && !m_in.planId) {
        std::function<void()> refresh = m_in.onRefresh;
        auto* panel = StatePanel::error(
            l.subscriptionLoadFailed(), l.retry(),
            [refresh] {
                if (refresh)
                    refresh();
            },
            QStringLiteral("subscription_retry_button"), this);
        panel->setObjectName(QStringLiteral("subscription_error_state"));
        m_content = panel;
        m_root->addWidget(m_content);
        return;
    }

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* outer = new QWidget();
    outer->setAutoFillBackground(false);
    auto* outerLayout = new QHBoxLayout(outer);
    const QMargins padding = pagePadding(this);
    outerLayout->setContentsMargins(padding);
    auto* column = new QWidget(outer);
    column->setMaximumWidth(kMaxWidth);
    outerLayout->addWidget(column, 1, Qt::AlignTop);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(isCompactWidth(this) ? 20 : 16);

    m_card = buildCard(column);
    columnLayout->addWidget(m_card);

    m_ordersButton = nullptr;
    if (m_in.onOpenOrders) {
        auto* face = new RoundedBox();
        face->setRadius(12);
        face->setBorder(role::of(&AppColors::border));
        auto* faceLayout = new QHBoxLayout(face);
        faceLayout->setContentsMargins(14, 9, 14, 9);
        faceLayout->setSpacing(8);
        faceLayout->addWidget(new IconView(kOrdersIcon, 18, role::of(&AppColors::textPrimary), face));
        faceLayout->addWidget(new ThemedLabel(l.orderHistory(), role::of(&AppColors::textPrimary), 14, 600, face));
        faceLayout->addStretch(1);
        TapSurface::Options options;
        options.onTap = m_in.onOpenOrders;
        options.semanticLabel = l.orderHistory();
        options.cornerRadius = 12;
        options.minimumSize = 44;
        auto* button = new TapSurface(face, options, column);
        button->setObjectName(QStringLiteral("subscription_view_orders"));
        m_ordersButton = button;
        auto* row = new QHBoxLayout();
        row->setContentsMargins(0, 0, 0, 0);
        m_ordersRow = row;
        row->addStretch(1);
        row->addWidget(button);
        columnLayout->addLayout(row);
    }

    V2BoardPlansScreen::Inputs store;
    store.onSelectPlan = m_in.onPurchasePlan;
    store.embedded = true;
    store.selfLoad = false;
    store.currentPlanId = m_state.planId;
    store.plans = m_in.plans;
    store.plansLoaded = m_in.plansLoaded;
    store.plansFailed = m_in.plansFailed;
    store.onRetry = m_in.onRefresh;
    auto* holder = new QWidget(column);
    holder->setObjectName(QStringLiteral("subscription_inline_plans"));
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    m_plans = new V2BoardPlansScreen(store, holder);
    holderLayout->addWidget(m_plans);
    columnLayout->addWidget(holder);
    columnLayout->addStretch(1);
    scroll->setWidget(outer);
    m_content = scroll;
    m_root->addWidget(m_content);
    arrangeCard();
}

QWidget* SubscriptionPage::buildCard(QWidget* parent)
{
    const AppLocalizations& l = AppLocalizations::of(this);
    auto* card = new RoundedBox(parent);
    card->setObjectName(QStringLiteral("subscription_current_card"));
    card->setRadius(18);
    card->setFill(role::of(&AppColors::surface));
    card->setBorder(role::of(&AppColors::border));

    const QString title = m_state.planName.trimmed().isEmpty() ? l.noSubscription() : m_state.planName;
    auto* titleLabel = new ThemedLabel(title, role::of(&AppColors::textPrimary), 20, 700, card);
    titleLabel->setObjectName(QStringLiteral("subscription_plan_name"));
    titleLabel->setWordWrap(true);
    titleLabel->setMaximumHeight(2 * 28);
    m_titleText = titleLabel;

    QRgb AppColors::*badgeColor = &AppColors::success;
    QString badgeText = l.active();
    if (m_state.noPlan) {
        badgeColor = &AppColors::warning;
        badgeText = l.noSubscription();
    } else if (!m_state.planActive) {
        badgeColor = &AppColors::danger;
        badgeText = l.expired();
    }
    auto* badge = new RoundedBox(card);
    badge->setObjectName(QStringLiteral("subscription_status_badge"));
    badge->setRadius(12);
    badge->setFill(role::atPercent(badgeColor, 10));
    badge->setProperty("statusText", badgeText);
    auto* badgeLayout = new QHBoxLayout(badge);
    badgeLayout->setContentsMargins(10, 4, 12, 4);
    badgeLayout->setSpacing(6);
    const bool activeForm = !m_state.noPlan && m_state.planActive;
    badgeLayout->addWidget(new IconView(activeForm ? kActiveIcon : kInactiveIcon, 14, role::of(badgeColor), badge));
    auto* badgeLabel = new ThemedLabel(badgeText, role::of(badgeColor), 12, 600, badge);
    badgeLabel->setObjectName(QStringLiteral("subscription_status_text"));
    badgeLayout->addWidget(badgeLabel);
    badge->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    m_badge = badge;

    QString end;
    if (m_state.noPlan)
        end = l.noSubscription();
    else
        end = m_state.expiryText.isEmpty() ? l.permanent() : m_state.expiryText;
    auto* endRow = new QWidget(card);
    auto* endLayout = new QHBoxLayout(endRow);
    endLayout->setContentsMargins(0, 0, 0, 0);
    endLayout->setSpacing(6);
    endLayout->addWidget(new IconView(kEndDateIcon, 16, role::of(&AppColors::textSecondary), endRow), 0, Qt::AlignTop);
    auto* endLabel = new ThemedLabel(l.expireDate() + QStringLiteral(": ") + end, role::of(&AppColors::textSecondary), 13, 400, endRow);
    endLabel->setObjectName(QStringLiteral("subscription_end_date"));
    endLabel->setWordWrap(true);
    endLayout->addWidget(endLabel, 1);

    m_titleBlock = new QWidget(card);
    auto* blockLayout = new QVBoxLayout(m_titleBlock);
    blockLayout->setContentsMargins(0, 0, 0, 0);
    blockLayout->setSpacing(10);
    m_titleLayout = new QBoxLayout(QBoxLayout::LeftToRight);
    m_titleLayout->setSpacing(10);
    m_titleLayout->addWidget(titleLabel, 1);
    m_titleLayout->addWidget(badge, 0, Qt::AlignTop);
    blockLayout->addLayout(m_titleLayout);
    blockLayout->addWidget(endRow);

    m_traffic = new QWidget(card);
    auto* trafficLayout = new QVBoxLayout(m_traffic);
    trafficLayout->setContentsMargins(0, 0, 0, 0);
    trafficLayout->setSpacing(12);
    auto* columns = new QHBoxLayout();
    columns->setSpacing(12);
    const double remaining = std::max(m_state.totalGb - m_state.usedGb, 0.0);
    columns->addWidget(
        trafficColumn(l.totalTraffic(), PlanFormats::trafficText(m_state.totalGb), QStringLiteral("subscription_total_value"), m_traffic),
        1);
    columns->addWidget(
        trafficColumn(l.usedTraffic(), PlanFormats::trafficText(m_state.usedGb), QStringLiteral("subscription_used_value"), m_traffic), 1);
    columns->addWidget(
        trafficColumn(l.remainingTraffic(), PlanFormats::trafficText(remaining), QStringLiteral("subscription_remaining_value"), m_traffic),
        1);
    trafficLayout->addLayout(columns);
    trafficLayout->addWidget(new PlanUsageBar(usageFraction(), m_state.planActive, m_traffic));

    m_divider = new RoundedBox(card);
    static_cast<RoundedBox*>(m_divider)->setFill(role::of(&AppColors::border));

    m_cardLayout = new QBoxLayout(QBoxLayout::TopToBottom, card);
    m_cardLayout->setContentsMargins(22, 20, 22, 20);
    m_cardLayout->setSpacing(18);
    return card;
}

void SubscriptionPage::arrangeCard()
{
    if (!m_card)
        return;
    const QMargins padding = pagePadding(this);
    const int cardWidth = std::min(width() - padding.left() - padding.right(), kMaxWidth);
    const int mode = cardWidth >= 820 ? 2 : (cardWidth >= 600 ? 1 : 0);
    if (mode == m_cardMode)
        return;
    m_cardMode = mode;
    while (m_cardLayout->count() > 0)
        delete m_cardLayout->takeAt(0);
    if (mode == 2) {
        m_cardLayout->setDirection(QBoxLayout::LeftToRight);
        m_divider->setFixedSize(1, 72);
        m_cardLayout->addWidget(m_titleBlock, 4);
        m_cardLayout->addWidget(m_divider, 0, Qt::AlignVCenter);
        m_cardLayout->addWidget(m_traffic, 5);
    } else {
        m_cardLayout->setDirection(QBoxLayout::TopToBottom);
        m_divider->setMinimumWidth(0);
        m_divider->setMaximumWidth(QWIDGETSIZE_MAX);
        m_divider->setFixedHeight(1);
        m_cardLayout->addWidget(m_titleBlock);
        m_cardLayout->addWidget(m_divider);
        m_cardLayout->addWidget(m_traffic);
    }
    // Beside the title in a row card and from 600 pixels; below it otherwise.
    m_titleLayout->setDirection(mode >= 1 ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    m_titleLayout->setAlignment(m_badge, mode >= 1 ? Qt::AlignTop : Qt::AlignLeading);
    if (m_ordersRow && m_ordersButton) {
        // From 620 pixels the action stands at the end of its row; below that it fills it.
        const bool wide = width() >= 620;
        m_ordersRow->setStretch(0, wide ? 1 : 0);
        m_ordersButton->setSizePolicy(wide ? QSizePolicy::Maximum : QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
}

void SubscriptionPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_cardMode = -1;
    arrangeCard();
}
