velmora_logic_sources(
  api_exception.h
  auth_form_features.cpp auth_form_features.h
  auth_mode.h
  auth_screen_operations.h
  login_link.cpp login_link.h
  qr_login_error.h
  remembered_credentials.cpp remembered_credentials.h
  remembered_credentials_error.h
  remembered_prefill.cpp remembered_prefill.h
  tarn_auth_screen_operations.cpp tarn_auth_screen_operations.h
)
