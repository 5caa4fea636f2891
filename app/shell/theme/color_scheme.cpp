#include "app/shell/theme/color_scheme.h"

const ColorScheme& ColorScheme::defaultDark()
{
    static const ColorScheme scheme = [] {
        ColorScheme s;
        s.light = false;
        s.primary = 0xFF5B59C9;
        s.onPrimary = 0xFFFFFFFF;
        s.primaryContainer = 0x1A5B59C9;
        s.onPrimaryContainer = 0xFFC084FC;
        s.secondary = 0xFF06B6D4;
        s.onSecondary = 0xFFFFFFFF;
        s.secondaryContainer = 0x1A06B6D4;
        s.onSecondaryContainer = 0xFF22D3EE;
        s.tertiary = 0xFFD946EF;
        s.onTertiary = 0xFFFFFFFF;
        s.tertiaryContainer = 0x1AD946EF;
        s.onTertiaryContainer = 0xFFF0ABFC;
        s.error = 0xFFEF4444;
        s.onError = 0xFFFFFFFF;
        s.errorContainer = 0x1AEF4444;
        s.onErrorContainer = 0xFFF87171;
        s.background = 0xFF0B0D11;
        s.onBackground = 0xFFF4F6F8;
        s.surface = 0xFF111419;
        s.onSurface = 0xFFF4F6F8;
        s.surfaceVariant = 0xFF191D24;
        s.onSurfaceVariant = 0xFF9299A5;
        s.outline = 0x1AFFFFFF;
        s.outlineVariant = 0x0DFFFFFF;
        s.shadow = 0xFF000000;
        s.scrim = 0xFF000000;
        s.inverseSurface = 0xFFE8ECF2;
        s.onInverseSurface = 0xFF111419;
        return s;
    }();
    return scheme;
}

const ColorScheme& ColorScheme::defaultLight()
{
    static const ColorScheme scheme = [] {
        ColorScheme s;
        s.light = true;
        s.primary = 0xFF5B59C9;
        s.onPrimary = 0xFFFFFFFF;
        s.primaryContainer = 0xFFEEF2FF;
        s.onPrimaryContainer = 0xFF5B59C9;
        s.secondary = 0xFF06B6D4;
        s.onSecondary = 0xFFFFFFFF;
        s.secondaryContainer = 0xFFE0F7FA;
        s.onSecondaryContainer = 0xFF006064;
        s.tertiary = 0xFFD946EF;
        s.onTertiary = 0xFFFFFFFF;
        s.tertiaryContainer = 0xFFFDE8FF;
        s.onTertiaryContainer = 0xFF86198F;
        s.error = 0xFFEF4444;
        s.onError = 0xFFFFFFFF;
        s.errorContainer = 0xFFFEE2E2;
        s.onErrorContainer = 0xFF991B1B;
        s.background = 0xFFF2F7FB;
        s.onBackground = 0xFF111827;
        s.surface = 0xFFFFFFFF;
        s.onSurface = 0xFF111827;
        s.surfaceVariant = 0xFFF7FAFC;
        s.onSurfaceVariant = 0xFF6B7280;
        s.outline = 0xFFDCE6EE;
        s.outlineVariant = 0xFFE8EFF4;
        s.shadow = 0xFF000000;
        s.scrim = 0xFF000000;
        s.inverseSurface = 0xFF111827;
        s.onInverseSurface = 0xFFFFFFFF;
        return s;
    }();
    return scheme;
}
