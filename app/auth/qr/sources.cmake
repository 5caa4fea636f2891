velmora_logic_sources(
  desktop_qr_login_errors.h
  desktop_qr_login_production.cpp
  desktop_qr_login_service.cpp desktop_qr_login_service.h
  qr_login_types.h
)
