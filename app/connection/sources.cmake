velmora_logic_sources(
  connect_trace_id.cpp connect_trace_id.h
  connection_error_code.cpp connection_error_code.h
  connection_error_state.cpp connection_error_state.h
  failure_classification.cpp failure_classification.h
)
