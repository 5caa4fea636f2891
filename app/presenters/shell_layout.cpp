#include "app/presenters/shell_layout.h"

#include <algorithm>
#include <cmath>

namespace ShellLayoutRules {

ShellLayout forWidth(qreal width)
{
    if (std::isnan(width) || width >= 960)
        return ShellLayout::desktop;
    return ShellLayout::compact;
}

int tabGroupWidth(qreal innerWidth)
{
    return innerWidth >= 1160 ? 380 : 320;
}

int tabGroupWidth(qreal innerWidth, int labelsNeed, int room)
{
    const int least = tabGroupWidth(innerWidth);
    return std::max(least, std::min(labelsNeed, room));
}

} // namespace ShellLayoutRules
