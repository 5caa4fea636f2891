velmora_logic_sources(
  chain_proxy_error.h
  entry_download_rule.h
  entry_lane_health.cpp entry_lane_health.h
  entry_lanes_registry.cpp entry_lanes_registry.h
  entry_network.cpp entry_network.h
  entry_node_mapping.cpp entry_node_mapping.h
  entry_page_fetch.cpp entry_page_fetch.h
  entry_pool.cpp entry_pool.h
  entry_pool_connect.cpp entry_pool_connect.h
  entry_pool_refresh.cpp entry_pool_refresh.h
  entry_pool_selection.cpp entry_pool_selection.h
  entry_pool_triggers.cpp entry_pool_triggers.h
  entry_probe_report.cpp entry_probe_report.h
  entry_pool_candidate.h
  entry_pool_lanes.cpp entry_pool_lanes.h
  entry_pool_scope.cpp entry_pool_scope.h
  entry_pool_snapshot.cpp entry_pool_snapshot.h
  entry_pool_split.cpp entry_pool_split.h
  entry_pool_state.cpp entry_pool_state.h
  entry_pool_types.h
  egress_node_identity.cpp egress_node_identity.h
  in_place_swap.cpp in_place_swap.h
  lane_split.cpp lane_split.h
  lane_split_plan.h
  lane_swap_request.cpp lane_swap_request.h
  mirel_entry_quality.cpp mirel_entry_quality.h
  mirel_relay_aggregate.cpp mirel_relay_aggregate.h
  startup_egress_recovery.cpp startup_egress_recovery.h
)
