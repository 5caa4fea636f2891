velmora_screen_sources(
  qt_tray_icon.cpp qt_tray_icon.h
  qt_window_manager.cpp qt_window_manager.h
)
