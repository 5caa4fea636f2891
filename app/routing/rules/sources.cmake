velmora_logic_sources(
  airport_rule_snapshot.cpp airport_rule_snapshot.h
  geo_capability.cpp geo_capability.h
  geo_core_access.cpp geo_core_access.h
  geo_diag.cpp geo_diag.h
  outbound_family.cpp outbound_family.h
  route_mode.h
  route_mode_controller.cpp route_mode_controller.h
  routing_entry.h
  routing_pack_identity.cpp routing_pack_identity.h
  routing_regex_unsupported.h
  routing_reload_requests.cpp routing_reload_requests.h
  routing_rules.cpp routing_rules.h
  routing_rules_api.h
  rule_blob_access.h
  rule_blob_codec.cpp rule_blob_codec.h
  rule_blob_fetcher.cpp rule_blob_fetcher.h
  rule_line_parser.cpp rule_line_parser.h
  rule_parse_stats.cpp rule_parse_stats.h
  tun_rule_routing_gate.cpp tun_rule_routing_gate.h
)
