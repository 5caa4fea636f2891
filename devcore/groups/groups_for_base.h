// What the library's base takes from the groups.
#pragma once

#include <nlohmann/json.hpp>

// The "tun_data_plane" block of zyn_runtime_status: {"schema_version": 1, "state":
// "inactive"|"running"|"failed", "error"?, "simulated": true, "data_plane": "simulated",
// "bypass_count"}.
nlohmann::ordered_json devcoreGroupsTunDataPlane();

// Capability blocks to merge into zyn_capabilities: "bundle_runtime",
// "transactional_egress_switch", "rule_preserving_outbound_swap", "routing" and "tun".
nlohmann::ordered_json devcoreGroupsCapabilities();

// While true, zyn_begin and new connections are refused: the bundle kill switch is engaged.
bool devcoreGroupsKillSwitchEngaged();

// Called when the engine stops (zyn_end): the simulated TUN adapter goes with it.
void devcoreGroupsEngineStopped();
