velmora_boot_sources(
  host_facts_linux.cpp
)
velmora_logic_sources(
  connectivity_source_linux.cpp
  desktop_user_resolver_linux.cpp
  firmware_tables_linux.cpp
  freedesktop_notifications.cpp freedesktop_notifications.h
  host_names_linux.cpp
  network_manager_connectivity.cpp network_manager_connectivity.h
  native_library_linux.cpp
  platform_services_linux.cpp
  process_memory_linux.cpp
  resolved_dns_cache_control.cpp resolved_dns_cache_control.h
  socket_send_linux.cpp
  tun_host_linux.cpp
  xdg_url_opener.cpp xdg_url_opener.h
)
