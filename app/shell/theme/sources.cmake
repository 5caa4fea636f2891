velmora_screen_sources(
  app_colors.cpp app_colors.h
  app_fonts.cpp app_fonts.h
  app_style.cpp app_style.h
  app_theme.h
  app_theme_controller.cpp app_theme_controller.h
  app_theme_tokens.h
  brightness_palette.h
  clock_animation.cpp clock_animation.h
  color_math.cpp color_math.h
  color_scheme.cpp color_scheme.h
  platform_brightness.cpp platform_brightness.h
  settings_scope.cpp settings_scope.h
  theme_builder.cpp theme_builder.h
  theme_mode_notifier.cpp theme_mode_notifier.h
  theme_scope.cpp theme_scope.h
)
