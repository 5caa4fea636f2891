velmora_logic_sources(
  clash_proxies.cpp clash_proxies.h
  core_outbounds.cpp core_outbounds.h
  core_routing.cpp core_routing.h
  core_routing_hooks.cpp core_routing_hooks.h
  core_routing_inputs.h
  direct_dns_resolver.cpp direct_dns_resolver.h
  dns_probe_message.cpp dns_probe_message.h
  heartbeat_subscription_version.cpp
  latency_batch_bypass.cpp latency_batch_bypass.h
  latency_probe.cpp latency_probe.h
  latency_probe_result.cpp latency_probe_result.h
  latency_test.cpp latency_test.h
  link_query.h
  node_errors.h
  node_fetch_state.cpp node_fetch_state.h
  node_identity.cpp node_identity.h
  node_text.cpp node_text.h
  node_subscription_service.cpp node_subscription_service.h
  outbound_builders.cpp outbound_builders.h
  outbound_readers.cpp outbound_readers.h
  own_protocol_links.cpp
  own_protocol_outbounds.cpp
  proxy_config.cpp proxy_config.h
  proxy_config_inputs.h
  proxy_config_request.cpp proxy_config_request.h
  query_client_holder.cpp query_client_holder.h
  server_node.cpp server_node.h
  share_links.cpp share_links.h
  snapshot_owner.h
  subscription_access_exception.h
  subscription_download_result.h
  subscription_fetch_superseded.h
  subscription_sources.cpp subscription_sources.h
)
