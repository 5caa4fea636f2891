velmora_logic_sources(
  child_process.h
  crypto.cpp crypto.h
  deep_links.cpp deep_links.h
  desktop_channels.h
  desktop_user_resolver.h
  host_facts.h
  json_preferences_store.cpp json_preferences_store.h
  method_channel.cpp method_channel.h
  preferences_store.cpp preferences_store.h
  process_error.h
  process_launcher.h
  process_runner.cpp process_runner.h
  qt_process_launcher.cpp qt_process_launcher.h
  sanitized_environment.cpp sanitized_environment.h
  tray_icon.h
  tun_host.cpp tun_host.h
  window_manager.cpp window_manager.h
  windows_proxy_platform.h
)
