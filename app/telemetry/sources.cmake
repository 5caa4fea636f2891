velmora_logic_sources(
  build_identity.cpp build_identity.h
  connection_session_telemetry.cpp connection_session_telemetry.h
  core_diagnostics_reports.cpp core_diagnostics_reports.h
  crash_dump_enc.cpp crash_dump_enc.h
  crash_report_redaction.cpp crash_report_redaction.h
  crash_report_service.cpp crash_report_service.h
  debug_log_enabler.cpp debug_log_enabler.h
  debug_log_view.cpp debug_log_view.h
  debug_token_grant.cpp debug_token_grant.h
  event_report_service.cpp event_report_service.h
  flow_observability_uploader.cpp flow_observability_uploader.h
)

# Crash records name the source revision the build was configured from.
execute_process(COMMAND git rev-parse --short=7 HEAD WORKING_DIRECTORY "${CMAKE_CURRENT_LIST_DIR}"
  OUTPUT_VARIABLE VELMORA_BUILD_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set_source_files_properties("${CMAKE_CURRENT_LIST_DIR}/build_identity.cpp" TARGET_DIRECTORY app_logic
  PROPERTIES COMPILE_DEFINITIONS "VELMORA_BUILD_COMMIT=\"${VELMORA_BUILD_COMMIT}\"")
