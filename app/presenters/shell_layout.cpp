#include "app/presenters/shell_layout.h"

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

} // namespace ShellLayoutRules
