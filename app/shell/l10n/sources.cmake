velmora_screen_sources(
  app_localizations_of.cpp
  language_names.cpp language_names.h
  locale_controller.cpp locale_controller.h
  locale_support.cpp locale_support.h
  paired_texts.cpp paired_texts.h
)
