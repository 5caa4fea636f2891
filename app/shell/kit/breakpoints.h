#pragma once

// Width classes of pages: compact below 600, medium from 600 to below 900, wide from 900.
// The window's logical width decides.

#include <QMargins>

class QWidget;

inline constexpr int kCompactBreakpoint = 600;
inline constexpr int kWideBreakpoint = 900;
// The root shell, the home page and the node picker switch layouts here.
inline constexpr int kDesktopBreakpoint = 960;

int windowWidthOf(const QWidget* widget);
bool isCompactWidth(const QWidget* widget);
bool isMediumWidth(const QWidget* widget);
bool isWideWidth(const QWidget* widget);
QMargins pagePadding(const QWidget* widget);
// Below kDesktopBreakpoint the root shell shows its bottom bar, which has no Settings item, in
// place of the title bar: pages then offer their own way to the Settings tab.
bool hasBottomNavigation(const QWidget* widget);
int pageIconSize(const QWidget* widget);
