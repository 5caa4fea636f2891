velmora_logic_sources(
  clash_proxies.cpp clash_proxies.h
  core_outbounds.cpp core_outbounds.h
  heartbeat_subscription_version.cpp
  link_query.h
  node_errors.h
  node_field_pool.cpp node_field_pool.h
  node_fetch_state.cpp node_fetch_state.h
  node_identity.cpp node_identity.h
  node_text.cpp node_text.h
  node_subscription_service.cpp node_subscription_service.h
  outbound_builders.cpp outbound_builders.h
  outbound_readers.cpp outbound_readers.h
  own_protocol_links.cpp
  own_protocol_outbounds.cpp
  query_client_holder.cpp query_client_holder.h
  server_node.cpp server_node.h
  share_links.cpp share_links.h
  snapshot_owner.h
  subscription_access_exception.h
  subscription_download_result.h
  subscription_fetch_superseded.h
  subscription_sources.cpp subscription_sources.h
)
