velmora_screen_sources(
  connection_history_view.cpp connection_history_view.h
  debug_log_panel.cpp debug_log_panel.h
  debug_log_texts.cpp debug_log_texts.h
  long_press_filter.cpp long_press_filter.h
)
