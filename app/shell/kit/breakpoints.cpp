#include "app/shell/kit/breakpoints.h"

#include <QWidget>

int windowWidthOf(const QWidget* widget)
{
    return widget ? widget->window()->width() : 0;
}

bool isCompactWidth(const QWidget* widget)
{
    return windowWidthOf(widget) < kCompactBreakpoint;
}

bool isMediumWidth(const QWidget* widget)
{
    const int width = windowWidthOf(widget);
    return width >= kCompactBreakpoint && width < kWideBreakpoint;
}

bool isWideWidth(const QWidget* widget)
{
    return windowWidthOf(widget) >= kWideBreakpoint;
}

QMargins pagePadding(const QWidget* widget)
{
    const int inset = isWideWidth(widget) ? 24 : 16;
    return QMargins(inset, inset, inset, inset);
}

bool hasBottomNavigation(const QWidget* widget)
{
    return windowWidthOf(widget) < kDesktopBreakpoint;
}

int pageIconSize(const QWidget* widget)
{
    return isCompactWidth(widget) ? 20 : 24;
}
