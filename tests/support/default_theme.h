#pragma once

// The built-in light or dark theme made current, as screen tests start from it.

#include "app/shell/theme/theme_builder.h"
#include "app/shell/theme/theme_scope.h"

inline void useDefaultTheme(bool light)
{
    ThemeScope::instance().setTheme(light ? buildAppTheme(ColorScheme::defaultLight(), AppThemeTokens::defaultLight(), true, 0xFFFFFFFF)
                                          : buildAppTheme(ColorScheme::defaultDark(), AppThemeTokens::defaultDark(), false, 0xFF111419),
        false);
}
