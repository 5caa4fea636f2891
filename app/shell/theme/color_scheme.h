#pragma once

// A set of named colour roles for one brightness, compared role by role.

#include <QRgb>

struct ColorScheme {
    bool light = false;
    QRgb primary = 0, onPrimary = 0, primaryContainer = 0, onPrimaryContainer = 0;
    QRgb secondary = 0, onSecondary = 0, secondaryContainer = 0, onSecondaryContainer = 0;
    QRgb tertiary = 0, onTertiary = 0, tertiaryContainer = 0, onTertiaryContainer = 0;
    QRgb error = 0, onError = 0, errorContainer = 0, onErrorContainer = 0;
    QRgb background = 0, onBackground = 0;
    QRgb surface = 0, onSurface = 0, surfaceVariant = 0, onSurfaceVariant = 0;
    QRgb outline = 0, outlineVariant = 0, shadow = 0, scrim = 0;
    QRgb inverseSurface = 0, onInverseSurface = 0;

    bool operator==(const ColorScheme&) const = default;

    // The schemes used while nothing is customised.
    static const ColorScheme& defaultDark();
    static const ColorScheme& defaultLight();
};
