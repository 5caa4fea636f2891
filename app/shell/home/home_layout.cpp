#include "app/shell/home/home_layout.h"

HomeLayout HomeLayout::forSize(int width, int height, bool brandingCompact)
{
    HomeLayout l;
    l.narrow = width < 600;
    l.shortHeight = height < 520 && width >= 600;
    l.twoColumn = width >= 960 || l.shortHeight;
    l.mobileArrangement = width < 960;
    l.compact = width < 960 || brandingCompact;
    return l;
}

QMargins HomeLayout::pageInsets() const
{
    const int side = narrow ? 16 : 24;
    const int vertical = narrow ? 8 : 16;
    return QMargins(side, vertical, side, vertical);
}

QMargins HomeLayout::canvasInsets() const
{
    if (twoColumn) {
        const int all = compact ? 8 : 28;
        return QMargins(all, all, all, all);
    }
    const int side = compact ? 0 : 24;
    const int vertical = compact ? 8 : 20;
    return QMargins(side, vertical, side, vertical);
}

int HomeLayout::partGap() const
{
    if (twoColumn)
        return compact ? 40 : 96;
    return compact ? 24 : 32;
}
