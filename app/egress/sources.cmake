velmora_logic_sources(
  chain_proxy_error.h
  entry_download_rule.h
  entry_pool.cpp entry_pool.h
  entry_pool_candidate.h
  entry_pool_lanes.cpp entry_pool_lanes.h
  entry_pool_scope.cpp entry_pool_scope.h
  entry_pool_snapshot.cpp entry_pool_snapshot.h
  entry_pool_state.h
  lane_split_plan.h
)
