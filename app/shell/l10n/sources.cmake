velmora_screen_sources(
  app_localizations_of.cpp
  locale_controller.cpp locale_controller.h
  locale_support.cpp locale_support.h
)
