velmora_logic_sources(
  connect_gate.cpp connect_gate.h
  connect_sequence.cpp connect_sequence.h
  connect_sequence_refresh.cpp
  connect_sequence_tun.cpp
  connect_trace_id.cpp connect_trace_id.h
  connection_core_port.cpp connection_core_port.h
  connection_error_code.cpp connection_error_code.h
  connection_error_state.cpp connection_error_state.h
  connection_lifecycle.cpp connection_lifecycle.h
  connection_mixin.cpp connection_mixin.h connection_mixin_host.h
  connection_presentation_types.h
  connection_services.cpp connection_services.h
  core_crash_recovery.cpp core_crash_recovery.h
  core_desktop_tun.cpp core_desktop_tun.h
  core_health_check.cpp core_health_check.h
  core_tun_session_host.cpp core_tun_session_host.h
  disconnect_sequence.cpp disconnect_sequence.h
  entry_pool_hooks.cpp entry_pool_hooks.h
  failure_classification.cpp failure_classification.h
  lane_services.cpp lane_services.h
  lane_traffic_stats.cpp lane_traffic_stats.h
  liveness_probe.cpp liveness_probe.h
  local_port_checks.cpp local_port_checks.h
  probe_result.cpp probe_result.h
  shell_status.cpp shell_status.h
  startup_auto_connect.cpp startup_auto_connect.h
  startup_auto_connect_window.cpp startup_auto_connect_window.h
  tunnel.cpp tunnel.h
  tunnel_adoption.cpp tunnel_adoption.h
  tunnel_status_screen.h
)
