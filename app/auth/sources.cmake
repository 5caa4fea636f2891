velmora_logic_sources(
  auth_api.cpp auth_api.h
  auth_form_features.cpp auth_form_features.h
  auth_gate.cpp auth_gate.h
  auth_gate_prompts.h
  auth_gate_services.h
  auth_mode.h
  auth_neighbours.cpp auth_neighbours.h
  auth_replies.cpp auth_replies.h
  auth_screen_operations.h
  auth_session_access.cpp auth_session_access.h
  client_auth_lifecycle.cpp client_auth_lifecycle.h
  deferred_verification.cpp deferred_verification.h
  login_link.cpp login_link.h
  login_link_intake.cpp login_link_intake.h
  pending_logout_revocation_exception.h
  qr_login_error.h
  quick_login_handler.cpp quick_login_handler.h
  remembered_credentials.cpp remembered_credentials.h
  remembered_credentials_error.h
  remembered_prefill.cpp remembered_prefill.h
  retry_signals.cpp retry_signals.h
  session_refresher.cpp session_refresher.h
  session_teardown.cpp session_teardown.h
  session_validation.cpp session_validation.h
  startup_issue_state.cpp startup_issue_state.h
  startup_sign_in_reset.cpp startup_sign_in_reset.h
  startup_sign_in_reset_result.h
  tarn_auth_screen_operations.cpp tarn_auth_screen_operations.h
  user_info.cpp user_info.h
)
