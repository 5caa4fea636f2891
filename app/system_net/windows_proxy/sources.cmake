velmora_logic_sources(
  connection_settings_blob.cpp connection_settings_blob.h
  desktop_proxy_state.cpp desktop_proxy_state.h
  owned_ports.h
  proxy_server_entries.cpp proxy_server_entries.h
  registry_value.cpp registry_value.h
  registry_value_entry.cpp registry_value_entry.h
  windows_bypass_list.cpp windows_bypass_list.h
  windows_proxy_access.cpp windows_proxy_access.h
  windows_proxy_recovery_owner.cpp windows_proxy_recovery_owner.h
  windows_proxy_route.cpp windows_proxy_route.h
  windows_proxy_settings.cpp windows_proxy_settings.h
  windows_system_route_backend.cpp windows_system_route_backend.h
)
