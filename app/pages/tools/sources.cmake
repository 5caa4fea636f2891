velmora_screen_sources(
  debug_access_dialog.cpp debug_access_dialog.h
  tools_page.cpp tools_page.h
)
