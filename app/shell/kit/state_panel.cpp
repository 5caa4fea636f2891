#include "app/shell/kit/state_panel.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/hover_card.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/theme/theme_scope.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QVBoxLayout>

StatePanel::StatePanel(const Setup& setup, QWidget* parent)
    : QScrollArea(parent)
    , m_announce(setup.announce)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);

    m_holder = new QWidget;
    m_holder->setAutoFillBackground(false);
    auto* outer = new QVBoxLayout(m_holder);
    outer->setContentsMargins(24, 24, 24, 24);

    auto* card = new RoundedBox;
    card->setFill(role::of(&AppColors::surface));
    card->setBorder(role::of(&AppColors::border));
    card->setRadius(18);
    card->setShadows([card] { return cardShadows(card, ThemeScope::instance().isLight()); });
    card->setMaximumWidth(400);
    m_card = card;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);

    auto* badge = new RoundedBox(card);
    badge->setFixedSize(64, 64);
    badge->setRadius(32);
    const ColorRole iconColor = setup.iconColor;
    badge->setFill([iconColor](const AppColors& c) { return colorAtPercent(iconColor(c), 10); });
    auto* badgeLayout = new QVBoxLayout(badge);
    auto* icon = new IconView(setup.icon, 36, iconColor, badge);
    icon->setObjectName(QStringLiteral("state_panel_icon"));
    badgeLayout->addWidget(icon, 0, Qt::AlignCenter);
    column->addWidget(badge, 0, Qt::AlignHCenter);
    column->addSpacing(16);

    auto* title = new ThemedLabel(setup.title, role::of(&AppColors::textPrimary), 16, 600, card);
    title->setObjectName(QStringLiteral("state_panel_title"));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    column->addWidget(title);
    column->addSpacing(20);

    auto* buttonBox = new RoundedBox;
    buttonBox->setRadius(12);
    buttonBox->setFill(role::atPercent(&AppColors::surfaceRaised, 72));
    buttonBox->setBorder(role::of(&AppColors::border));
    auto* row = new QHBoxLayout(buttonBox);
    row->setContentsMargins(24, 0, 24, 0);
    row->addStretch(1);
    row->addWidget(new IconView(setup.actionIcon, 18, role::of(&AppColors::textPrimary), buttonBox));
    row->addSpacing(8);
    row->addWidget(new ThemedLabel(setup.actionLabel, role::of(&AppColors::textPrimary), 16, 600, buttonBox));
    row->addStretch(1);
    TapSurface::Options options;
    options.onTap = setup.onAction;
    options.semanticLabel = setup.actionLabel;
    options.cornerRadius = 12;
    options.minimumSize = 48;
    auto* button = new TapSurface(buttonBox, options, card);
    button->setObjectName(setup.actionKey);
    button->setMinimumHeight(48);
    column->addWidget(button);

    outer->addStretch(1);
    outer->addWidget(card, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    setWidget(m_holder);

    if (m_announce) {
        // A live region: screen readers read the title out when the panel appears.
        title->setAccessibleName(setup.title);
        QAccessibleEvent event(title, QAccessible::Alert);
        QAccessible::updateAccessibility(&event);
    }
}

void StatePanel::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    // At least the viewport's height minus the outer insets, so the card sits centred.
    m_holder->setMinimumHeight(qMax(0, viewport()->height()));
    // The card fills the width inside the outer insets, up to 400.
    m_card->setFixedWidth(qBound(0, viewport()->width() - 48, 400));
}

StatePanel* StatePanel::error(
    const QString& message, const QString& retryLabel, std::function<void()> onRetry, const QString& retryKey, QWidget* parent)
{
    Setup setup;
    setup.icon = AppIcon::errorOutline;
    setup.iconColor = role::of(&AppColors::danger);
    setup.title = message;
    setup.actionLabel = retryLabel;
    setup.actionIcon = AppIcon::refresh;
    setup.onAction = std::move(onRetry);
    setup.actionKey = retryKey;
    setup.announce = true;
    return new StatePanel(setup, parent);
}

StatePanel* StatePanel::empty(const QString& title, const QString& actionLabel, std::function<void()> onAction, char32_t icon,
    const QString& actionKey, QWidget* parent)
{
    Setup setup;
    setup.icon = icon;
    setup.iconColor = role::of(&AppColors::textMuted);
    setup.title = title;
    setup.actionLabel = actionLabel;
    setup.actionIcon = AppIcon::refresh;
    setup.onAction = std::move(onAction);
    setup.actionKey = actionKey;
    setup.announce = false;
    return new StatePanel(setup, parent);
}
