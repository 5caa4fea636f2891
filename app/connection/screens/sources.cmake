velmora_screen_sources(
  connection_failure_text.cpp connection_failure_text.h
)
