velmora_logic_sources(
  gnome_proxy_settings.cpp gnome_proxy_settings.h
  gvariant_text.cpp gvariant_text.h
  kde_proxy_settings.cpp kde_proxy_settings.h
  linux_bypass_list.cpp linux_bypass_list.h
  linux_command_runner.cpp linux_command_runner.h
  linux_system_route_backend.cpp linux_system_route_backend.h
  macos_proxy_restore.cpp macos_proxy_restore.h
)
