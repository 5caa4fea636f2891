#pragma once

// The one-entry theme cache: the same theme object while brightness, scheme (role by role),
// token set (by identity) and navigation colour stay the same.
//
// Threads: main thread only.

#include "app/shell/theme/app_theme.h"

AppThemePtr themeFor(const ColorScheme& scheme, const std::shared_ptr<const AppThemeTokens>& tokens, bool light, QRgb navigationColor);

// Builds without the cache.
AppThemePtr buildAppTheme(const ColorScheme& scheme, const std::shared_ptr<const AppThemeTokens>& tokens, bool light, QRgb navigationColor);
