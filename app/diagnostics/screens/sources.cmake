velmora_screen_sources(
  connection_history_view.cpp connection_history_view.h
)
