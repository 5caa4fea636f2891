velmora_logic_sources(
  breadcrumbs.cpp breadcrumbs.h
  build_identity.cpp build_identity.h
  client_observations.cpp client_observations.h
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
  log_record.cpp log_record.h
  log_redaction.cpp log_redaction.h
  log_tail.cpp log_tail.h
  quiet_message_handler.cpp quiet_message_handler.h
  secure_logger.cpp secure_logger.h
  startup_mark.cpp startup_mark.h
)

# Crash records name the source revision the build was configured from.
execute_process(COMMAND git rev-parse --short=7 HEAD WORKING_DIRECTORY "${CMAKE_CURRENT_LIST_DIR}"
  OUTPUT_VARIABLE VELMORA_BUILD_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set_source_files_properties("${CMAKE_CURRENT_LIST_DIR}/build_identity.cpp" TARGET_DIRECTORY app_logic
  PROPERTIES COMPILE_DEFINITIONS "VELMORA_BUILD_COMMIT=\"${VELMORA_BUILD_COMMIT}\"")
