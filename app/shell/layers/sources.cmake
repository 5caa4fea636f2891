velmora_screen_sources(
  connection_lost_banner_host.cpp connection_lost_banner_host.h
  kill_switch_banner.cpp kill_switch_banner.h
  kill_switch_banner_host.cpp kill_switch_banner_host.h
  kill_switch_overlay_host.cpp kill_switch_overlay_host.h
  layer_banners.cpp layer_banners.h
  manual_proxy_notice_host.cpp manual_proxy_notice_host.h
  status_bar_banner.cpp status_bar_banner.h
)
