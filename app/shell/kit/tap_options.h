#pragma once

#include "app/shell/kit/tap_surface.h"

// The tap surface options of the sign-in widgets and the desktop QR panel.
inline TapSurface::Options tapOptions(std::function<void()> onTap, double cornerRadius = 8, int minimumSize = 0, const QString& label = {})
{
    TapSurface::Options options;
    options.onTap = std::move(onTap);
    options.cornerRadius = cornerRadius;
    options.minimumSize = minimumSize;
    options.semanticLabel = label;
    return options;
}
