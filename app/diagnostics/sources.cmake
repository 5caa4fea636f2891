velmora_boot_sources(
  quiet_message_handler.cpp quiet_message_handler.h
)
velmora_logic_sources(
  bounded_drain.cpp bounded_drain.h
  breadcrumbs.cpp breadcrumbs.h
  build_identity.cpp build_identity.h
  client_observation_error.h
  client_observations.cpp client_observations.h
  connection_history_texts.cpp connection_history_texts.h
  connection_session.h
  connection_session_telemetry.cpp connection_session_telemetry.h
  connection_session_tracker.cpp connection_session_tracker.h
  crash_dump_enc.cpp crash_dump_enc.h
  crash_report_redaction.cpp crash_report_redaction.h
  crash_report_service.cpp crash_report_service.h
  debug_log_enabler.cpp debug_log_enabler.h
  debug_log_session_type.h
  debug_log_view.cpp debug_log_view.h
  debug_token_grant.cpp debug_token_grant.h
  diagnostics_errors.h
  encrypted_log_file.cpp encrypted_log_file.h
  error_journal.cpp error_journal.h
  event_report_service.cpp event_report_service.h
  flow_observability_outbox.cpp flow_observability_outbox.h
  flow_observability_uploader.cpp flow_observability_uploader.h
  flow_summary_sanitizer.cpp flow_summary_sanitizer.h
  log_record.cpp log_record.h
  log_redaction.cpp log_redaction.h
  log_tail.cpp log_tail.h
  operational_error_outbox.cpp operational_error_outbox.h
  outbox_file.cpp outbox_file.h
  sealed_file_access.cpp sealed_file_access.h
  secure_logger.cpp secure_logger.h
  startup_mark.cpp startup_mark.h
  telemetry_event.cpp telemetry_event.h
)

# Crash records name the source revision the build was configured from.
execute_process(COMMAND git rev-parse --short=7 HEAD WORKING_DIRECTORY "${CMAKE_CURRENT_LIST_DIR}"
  OUTPUT_VARIABLE VELMORA_BUILD_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set_source_files_properties("${CMAKE_CURRENT_LIST_DIR}/build_identity.cpp" TARGET_DIRECTORY app_logic
  PROPERTIES COMPILE_DEFINITIONS "VELMORA_BUILD_COMMIT=\"${VELMORA_BUILD_COMMIT}\"")
