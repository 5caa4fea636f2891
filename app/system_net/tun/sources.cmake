velmora_logic_sources(
  core_tun_bindings.cpp core_tun_bindings.h
  desktop_tun.cpp desktop_tun.h
  desktop_tun_session.cpp desktop_tun_session.h
  process_tun_bypass_sources.cpp process_tun_bypass_sources.h
  tun_bypass_addresses.cpp tun_bypass_addresses.h
  tun_bypass_filters.cpp tun_bypass_filters.h
  tun_bypass_sources.h
  tun_bypass_upkeep.cpp tun_bypass_upkeep.h
  tun_core_bindings.h
  tun_in_place_switch.cpp tun_in_place_switch.h
  tun_latency_bypass.cpp tun_latency_bypass.h
  tun_runtime_guards.cpp tun_runtime_guards.h
  tun_session_host.h
  tun_session_state.cpp tun_session_state.h
  windows_tun_preflight.cpp windows_tun_preflight.h
  windows_tun_preflight_errors.h
)
