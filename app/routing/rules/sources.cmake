velmora_logic_sources(
  airport_rule_blob_access.cpp airport_rule_blob_access.h
  airport_rule_snapshot.cpp airport_rule_snapshot.h
  geo_capability.cpp geo_capability.h
  geo_core_access.cpp geo_core_access.h
  geo_diag.cpp geo_diag.h
  kiln_geo_core_access.cpp kiln_geo_core_access.h
  outbound_family.cpp outbound_family.h
  query_routing_rules_api.cpp query_routing_rules_api.h
  route_mode_controller.cpp route_mode_controller.h
  routing_entry.h
  routing_pack_identity.cpp routing_pack_identity.h
  routing_regex_unsupported.h
  routing_rules.cpp routing_rules.h
  routing_rules_api.h
  routing_rules_apply.cpp routing_rules_apply.h
  rule_blob_access.h
  rule_blob_codec.cpp rule_blob_codec.h
  rule_blob_fetcher.cpp rule_blob_fetcher.h
  rule_line_parser.cpp rule_line_parser.h
  rule_parse_stats.cpp rule_parse_stats.h
  tun_rule_routing_gate.cpp tun_rule_routing_gate.h
)
