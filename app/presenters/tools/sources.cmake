velmora_logic_sources(
  debug_grant_scope.cpp debug_grant_scope.h
  debug_two_factor_check.cpp debug_two_factor_check.h
  limited_process_run.cpp limited_process_run.h
  network_checks.cpp network_checks.h
  network_probes.cpp network_probes.h
  ping_latency.cpp ping_latency.h
  ping_tool.cpp ping_tool.h
  speed_test.cpp speed_test.h
  tcp_connect_probe.cpp tcp_connect_probe.h
  tools_neighbours.cpp tools_neighbours.h
  tools_settings.cpp tools_settings.h
)
