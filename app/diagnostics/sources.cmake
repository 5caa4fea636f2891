velmora_logic_sources(
  breadcrumbs.cpp breadcrumbs.h
  client_observations.cpp client_observations.h
  crash_report_redaction.cpp crash_report_redaction.h
  debug_log_session_type.h
  encrypted_log_file.cpp encrypted_log_file.h
  error_journal.cpp error_journal.h
  log_record.cpp log_record.h
  log_redaction.cpp log_redaction.h
  quiet_message_handler.cpp quiet_message_handler.h
  secure_logger.cpp secure_logger.h
  startup_mark.cpp startup_mark.h
)
