velmora_logic_sources(
  connectivity_source.h
  crypto.cpp crypto.h
  deep_links.cpp deep_links.h
  desktop_channels.h
  host_facts.h
  host_names.h
  json_preferences_store.cpp json_preferences_store.h
  method_channel.cpp method_channel.h
  preferences_store.cpp preferences_store.h
  tray_icon.h
  window_manager.cpp window_manager.h
)
