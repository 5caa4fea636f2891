velmora_screen_sources(
  chain_proxy_dialog.cpp chain_proxy_dialog.h
  entry_network_panel.cpp entry_network_panel.h
)
