#include "app/shell/root/shell_title_bar.h"

#include "app/platform/window_manager.h"
#include "app/presenters/root_shell_state.h"
#include "app/presenters/shell_layout.h"
#include "app/presenters/shell_navigation.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/root/shell_nav_item.h"
#include "app/shell/root/shell_nav_texts.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/settings_scope.h"
#include "app/shell/theme/theme_scope.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace {
const char* const kTabKeys[]
    = { "sidebar_nav_connect", "sidebar_nav_subscription", "sidebar_nav_invite", "sidebar_nav_announcement", "sidebar_nav_profile" };
constexpr int kTabSpacing = 4;
// Between the tab group and the action icons when the group has to leave the centre.
constexpr int kGroupGap = 12;
// Room around a label inside its tab, beyond the tab's own text inset: the selected tab's
// accent bar is inset 14 on each side and should stay under the label.
constexpr int kLabelPadding = 10;
} // namespace

ShellTitleBar::ShellTitleBar(RootShellState* state, WindowManager* windowManager, QWidget* parent)
    : QWidget(parent)
    , m_state(state)
    , m_windowManager(windowManager)
    , m_tabGroup(new QWidget(this))
    , m_actions(new QWidget(this))
{
    setObjectName(QStringLiteral("shell_title_bar"));
    setFixedHeight(kHeight);
    auto* tabs = new QHBoxLayout(m_tabGroup);
    tabs->setContentsMargins(0, 2, 0, 2);
    tabs->setSpacing(kTabSpacing);
    ShellNavigation& nav = state->navigation();
    for (int i = 0; i < 5; ++i) {
        auto* item = new ShellNavItem(
            QLatin1String(kTabKeys[i]), ShellNavItem::Form::titleTab, ShellNavTexts::tabLabel(this, i), 0, [&nav, i] { nav.switchTab(i); },
            m_tabGroup);
        tabs->addWidget(item, 1);
        m_tabs << item;
    }
    auto* actions = new QHBoxLayout(m_actions);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(0);
    const AppLocalizations& l = AppLocalizations::of(this);
    m_customerService = new ShellNavItem(
        QStringLiteral("sidebar_customer_service"), ShellNavItem::Form::actionIcon, l.customerService(), 0xF403,
        [&nav] { nav.openCustomerService(); }, m_actions);
    m_history = new ShellNavItem(
        QStringLiteral("sidebar_connection_history"), ShellNavItem::Form::actionIcon, l.connectionHistory(), 0xF102,
        [&nav] { nav.openConnectionHistory(); }, m_actions);
    m_settings = new ShellNavItem(
        QStringLiteral("sidebar_settings"), ShellNavItem::Form::actionIcon, l.settings(), 0xF36E, [&nav] { nav.switchTab(5); }, m_actions);
    m_theme = new ShellNavItem(
        QStringLiteral("sidebar_theme_toggle"), ShellNavItem::Form::actionIcon, l.theme(), 0xEF9F,
        [this] { m_state->toggleTheme(isLightTheme(this)); }, m_actions);
    for (ShellNavItem* item : { m_customerService, m_history, m_settings, m_theme })
        actions->addWidget(item);
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, [this] {
        refresh();
        update();
    });
    refresh();
}

int ShellTitleBar::labelsNeed() const
{
    QFont font = m_tabs.isEmpty() ? this->font() : m_tabs.first()->font();
    font.setPixelSize(14);
    font.setWeight(QFont::DemiBold);
    const QFontMetrics metrics(font);
    int widest = 0;
    for (const ShellNavItem* tab : m_tabs)
        widest = std::max(widest, metrics.horizontalAdvance(tab->label()));
    const int tab = widest + 2 * (ShellNavItem::kTabTextInset + kLabelPadding);
    return int(m_tabs.size()) * tab + (int(m_tabs.size()) - 1) * kTabSpacing;
}

int ShellTitleBar::tabGroupWidth() const
{
    const int inner = width() - 2 * kPadding;
    const int room = inner - m_actions->sizeHint().width() - kGroupGap;
    return ShellLayoutRules::tabGroupWidth(inner, labelsNeed(), room);
}

void ShellTitleBar::refresh()
{
    const ShellNavigation& nav = m_state->navigation();
    for (int i = 0; i < m_tabs.size(); ++i) {
        m_tabs[i]->setSelected(nav.isTabItemSelected(i));
        m_tabs[i]->setLabel(ShellNavTexts::tabLabel(this, i));
    }
    m_customerService->setVisible(m_state->customerServiceEnabled());
    m_customerService->setSelected(nav.subPage() == SubPage::customerService);
    m_history->setSelected(nav.subPage() == SubPage::connectionHistory);
    m_settings->setSelected(nav.isSettingsIconSelected());
    const AppLocalizations& l = AppLocalizations::of(this);
    m_customerService->setLabel(l.customerService());
    m_history->setLabel(l.connectionHistory());
    m_settings->setLabel(l.settings());
    const bool light = isLightTheme(this);
    m_theme->setLabel(l.theme() + QStringLiteral(": ") + (light ? l.lightMode() : l.darkMode()));
    m_theme->setIcons(light ? 0xF162 : 0xEF9F, light ? 0xF162 : 0xEF9F);
    place();
}

void ShellTitleBar::place()
{
    m_actions->adjustSize();
    const QSize actions = m_actions->sizeHint();
    const int groupWidth = tabGroupWidth();
    // Centred while that leaves the icons clear, else moved toward the start just enough.
    const int latest = width() - kPadding - actions.width() - kGroupGap - groupWidth;
    const int x = std::max(kPadding, std::min((width() - groupWidth) / 2, latest));
    m_tabGroup->setGeometry(x, (kHeight - 52) / 2, groupWidth, 52);
    m_actions->setGeometry(width() - kPadding - actions.width(), (kHeight - actions.height()) / 2, actions.width(), actions.height());
}

void ShellTitleBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    place();
}

void ShellTitleBar::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_windowManager && !m_windowManager->isFullScreen())
        m_windowManager->startDragging();
}

void ShellTitleBar::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !m_windowManager)
        return;
    if (m_windowManager->isMaximized())
        m_windowManager->unmaximize();
    else
        m_windowManager->maximize();
}

void ShellTitleBar::paintEvent(QPaintEvent*)
{
    const AppColors c = AppColors::of(this);
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(c.navigation));
    painter.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(c.border));
}
