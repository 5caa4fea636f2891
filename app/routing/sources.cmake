velmora_logic_sources(
  routing_errors.cpp routing_errors.h
  routing_process_services.cpp routing_process_services.h
  rule_account_context.h
  rule_text.cpp rule_text.h
)
