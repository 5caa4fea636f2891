velmora_logic_sources(
  bounded_drain.cpp bounded_drain.h
  breadcrumbs.cpp breadcrumbs.h
  connection_session.h
  connection_session_tracker.cpp connection_session_tracker.h
  debug_log_session_type.h
  diagnostics_errors.h
  encrypted_log_file.cpp encrypted_log_file.h
  error_journal.cpp error_journal.h
  flow_observability_outbox.cpp flow_observability_outbox.h
  flow_summary_sanitizer.cpp flow_summary_sanitizer.h
  log_record.cpp log_record.h
  log_redaction.cpp log_redaction.h
  log_tail.cpp log_tail.h
  log_text.h
  operational_error_outbox.cpp operational_error_outbox.h
  outbox_file.cpp outbox_file.h
  sealed_file_access.cpp sealed_file_access.h
  secret_bytes_store.cpp secret_bytes_store.h
  secure_logger.cpp secure_logger.h
  startup_mark.cpp startup_mark.h
  telemetry_event.cpp telemetry_event.h
  trace_ids.cpp trace_ids.h
)
velmora_boot_sources(
  quiet_message_handler.cpp quiet_message_handler.h
)
