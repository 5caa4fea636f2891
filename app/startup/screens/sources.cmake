velmora_screen_sources(
  startup_issue_screen.cpp startup_issue_screen.h
  update_dialog.cpp update_dialog.h
)
