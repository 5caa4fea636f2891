velmora_screen_sources(
  desktop_qr_panel.cpp desktop_qr_panel.h
  desktop_qr_panel_production.cpp
  qr_code_view.cpp qr_code_view.h
)
