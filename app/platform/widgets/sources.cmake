velmora_screen_sources(
  qt_tray_icon.cpp qt_tray_icon.h
  qt_window_manager.cpp qt_window_manager.h
)
# The end-to-end tests' driver of the running client.
if(VELMORA_DEVELOPER_BUILD)
  velmora_screen_sources(dev_ui_driver.cpp dev_ui_driver.h)
endif()
