velmora_boot_sources(
  early_start.cpp early_start.h
)
velmora_logic_sources(
  auth_gate_wiring.cpp auth_gate_wiring.h
  bundle_account_scope_wiring.cpp bundle_account_scope_wiring.h
  bundle_runtime_wiring.cpp bundle_runtime_wiring.h
  connection_desktop_tunnel.cpp connection_desktop_tunnel.h
  crash_record_sink.cpp crash_record_sink.h
  desktop_power.cpp desktop_power.h
  desktop_tunnel.h
  desktop_window.cpp desktop_window.h
  friendly_network_error.cpp friendly_network_error.h
  http_overrides_stage.cpp http_overrides_stage.h
  idle_policies.cpp idle_policies.h
  kiln_core_wiring.cpp kiln_core_wiring.h
  memory_trimmer.cpp memory_trimmer.h
  mirel_entry_quality_wiring.cpp mirel_entry_quality_wiring.h
  post_first_frame_maintenance.cpp post_first_frame_maintenance.h
  post_update_cleanup.cpp post_update_cleanup.h
  security_initializer.cpp security_initializer.h
  startup_action_gate.h
  startup_error_guard.cpp startup_error_guard.h
  startup_issue_report.cpp startup_issue_report.h
  startup_prerequisites.cpp startup_prerequisites.h
  startup_tracer.cpp startup_tracer.h
  temp_file_cleaner.cpp temp_file_cleaner.h
  ui_visibility_tracker.cpp ui_visibility_tracker.h
  window_bounds.cpp window_bounds.h
  window_geometry_channel.cpp window_geometry_channel.h
  windows_version.h
)
