velmora_logic_sources(
  routing_core_port.cpp routing_core_port.h
  routing_errors.cpp routing_errors.h
  routing_process_services.cpp routing_process_services.h
  rule_account_context.h
  rule_text.cpp rule_text.h
  session_rule_account_context.cpp session_rule_account_context.h
)
