velmora_logic_sources(
  bounded_drain.cpp bounded_drain.h
  breadcrumbs.cpp breadcrumbs.h
  client_observation_error.h
  client_observations.cpp client_observations.h
  connection_history_texts.cpp connection_history_texts.h
  connection_session.h
  connection_session_telemetry.cpp connection_session_telemetry.h
  connection_session_tracker.cpp connection_session_tracker.h
  crash_report_redaction.cpp crash_report_redaction.h
  debug_log_session_type.h
  encrypted_log_file.cpp encrypted_log_file.h
  error_journal.cpp error_journal.h
  event_report_service.cpp event_report_service.h
  flow_observability_outbox.cpp flow_observability_outbox.h
  flow_observability_uploader.cpp flow_observability_uploader.h
  flow_summary_sanitizer.cpp flow_summary_sanitizer.h
  log_record.cpp log_record.h
  log_redaction.cpp log_redaction.h
  operational_error_outbox.cpp operational_error_outbox.h
  outbox_file.cpp outbox_file.h
  quiet_message_handler.cpp quiet_message_handler.h
  sealed_file_access.cpp sealed_file_access.h
  secure_logger.cpp secure_logger.h
  startup_mark.cpp startup_mark.h
  telemetry_event.cpp telemetry_event.h
)
