velmora_screen_sources(
  entry_network_panel.cpp entry_network_panel.h
)
