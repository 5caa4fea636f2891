velmora_logic_sources(
  api_exception.h
  auth_api.cpp auth_api.h
  auth_gate.cpp auth_gate.h
  auth_gate_services.cpp auth_gate_services.h
  auth_neighbours.cpp auth_neighbours.h
  auth_replies.cpp auth_replies.h
  auth_session_access.cpp auth_session_access.h
  client_auth_lifecycle.cpp client_auth_lifecycle.h
  session_refresher.cpp session_refresher.h
  session_validation.cpp session_validation.h
  user_info.cpp user_info.h
)
