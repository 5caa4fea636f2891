velmora_screen_sources(
  custom_dns_dialog.cpp custom_dns_dialog.h
  lan_exposure_dialog.cpp lan_exposure_dialog.h
  local_proxy_ports_dialog.cpp local_proxy_ports_dialog.h
  personal_theme_colors_panel.cpp personal_theme_colors_panel.h
  profile_page.cpp profile_page.h
  profile_tab.cpp profile_tab.h
  settings_page.cpp settings_page.h
  settings_rows.cpp settings_rows.h
  settings_tab.cpp settings_tab.h
  tunnel_mode_selector.cpp tunnel_mode_selector.h
)
