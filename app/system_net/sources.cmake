velmora_logic_sources(
  desktop_network_port.cpp desktop_network_port.h
  proxy_backup_store.cpp proxy_backup_store.h
  secure_storage_values.cpp secure_storage_values.h
  secure_value_store.h
  system_command_runner.cpp system_command_runner.h
  system_net_errors.cpp system_net_errors.h
  system_proxy_observation.cpp system_proxy_observation.h
  system_proxy_restore_stage.cpp system_proxy_restore_stage.h
  system_proxy_watchdog.cpp system_proxy_watchdog.h
  system_route.cpp system_route.h
  system_route_backend.h
  system_route_controller.cpp system_route_controller.h
)
