velmora_screen_sources(
  debug_log_panel.cpp debug_log_panel.h
)
