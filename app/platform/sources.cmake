velmora_boot_sources(
  crypto.cpp crypto.h
  host_facts.h
  platform_services.h
  preferences_location.cpp preferences_location.h
)
velmora_logic_sources(
  child_process.h
  connectivity_source.h
  core_library_verifier.h
  deep_links.cpp deep_links.h
  directory_entries.cpp directory_entries.h
  dns_cache_control.h
  firmware_tables.h
  desktop_channels.h
  desktop_notifications.h
  desktop_user_resolver.h
  host_lookup.h
  host_names.h
  json_preferences_store.cpp json_preferences_store.h
  json_preferences_store_reader.cpp json_preferences_store_reader.h
  method_channel.cpp method_channel.h
  native_library.h
  network_interfaces.h
  pinned_digest_verifier.cpp pinned_digest_verifier.h
  powershell_signature_verifier.cpp powershell_signature_verifier.h
  preferences_store.cpp preferences_store.h
  process_error.h
  process_launcher.h
  process_memory.h
  process_output.h
  process_runner.h
  qt_process_launcher.cpp qt_process_launcher.h
  sanitized_environment.cpp sanitized_environment.h
  sanitized_process_runner.cpp sanitized_process_runner.h
  temp_folder_sweep.cpp temp_folder_sweep.h
  writer_temporaries.cpp writer_temporaries.h
  directory_sync.cpp directory_sync.h
  shell_quote.cpp shell_quote.h
  socket_send.h
  system_host_lookup.cpp
  system_network_interfaces.cpp
  tray_icon.h
  unique_fd.h
  url_opener.h
  tun_host.cpp tun_host.h
  window_manager.cpp window_manager.h
  windows_proxy_platform.h
)
