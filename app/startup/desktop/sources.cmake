velmora_logic_sources(
  app_runtime_info.cpp app_runtime_info.h
  tray_quit_coordinator.cpp tray_quit_coordinator.h
  tray_service.cpp tray_service.h
  update_info.cpp update_info.h
  update_service.cpp update_service.h
)
