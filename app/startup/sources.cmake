velmora_logic_sources(
  desktop_power.cpp desktop_power.h
  desktop_tunnel.h
  desktop_window.cpp desktop_window.h
  early_data_stages.cpp early_data_stages.h
  idle_policies.cpp idle_policies.h
  memory_trimmer.cpp memory_trimmer.h
  service_client_start.cpp service_client_start.h
  tray_quit_coordinator.cpp tray_quit_coordinator.h
  tray_service.cpp tray_service.h
  ui_visibility_tracker.cpp ui_visibility_tracker.h
  window_bounds.cpp window_bounds.h
  window_geometry_channel.cpp window_geometry_channel.h
)
