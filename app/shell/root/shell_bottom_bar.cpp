#include "app/shell/root/shell_bottom_bar.h"

#include "app/presenters/root_shell_state.h"
#include "app/presenters/shell_navigation.h"
#include "app/shell/root/shell_nav_item.h"
#include "app/shell/root/shell_nav_texts.h"
#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/theme_scope.h"

#include <QHBoxLayout>
#include <QPainter>

ShellBottomBar::ShellBottomBar(RootShellState* state, QWidget* parent)
    : QWidget(parent)
    , m_state(state)
{
    setObjectName(QStringLiteral("shell_bottom_bar"));
    setFixedHeight(kHeight);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 1, 0, 0);
    layout->setSpacing(0);
    ShellNavigation& nav = state->navigation();
    for (int i = 0; i < 5; ++i) {
        auto* item = new ShellNavItem(
            QStringLiteral("mobile_nav_") + ShellNavTexts::keySuffix(i), ShellNavItem::Form::bottomItem, ShellNavTexts::tabLabel(this, i),
            ShellNavTexts::bottomIcon(i, false), [&nav, i] { nav.switchTab(i); }, this);
        item->setIcons(ShellNavTexts::bottomIcon(i, true), ShellNavTexts::bottomIcon(i, false));
        // The indicator is drawn by the item; its key names it for tests and focus handling.
        auto* indicator = new QWidget(item);
        indicator->setObjectName(item->objectName() + QStringLiteral("_indicator"));
        indicator->setGeometry(0, 4, 56, 30);
        indicator->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(item, 1);
        m_items << item;
    }
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));
    refresh();
}

void ShellBottomBar::refresh()
{
    const ShellNavigation& nav = m_state->navigation();
    for (int i = 0; i < m_items.size(); ++i) {
        m_items[i]->setSelected(nav.isBottomItemSelected(i));
        m_items[i]->setLabel(ShellNavTexts::tabLabel(this, i));
        if (QWidget* indicator = m_items[i]->findChild<QWidget*>(m_items[i]->objectName() + QStringLiteral("_indicator")))
            indicator->move(m_items[i]->width() / 2 - 28, 4);
    }
}

void ShellBottomBar::paintEvent(QPaintEvent*)
{
    const AppColors c = AppColors::of(this);
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(c.navigation));
    painter.fillRect(QRect(0, 0, width(), 1), QColor::fromRgba(c.border));
}
