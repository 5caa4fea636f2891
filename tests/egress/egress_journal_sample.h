#pragma once

// Sample journal records for the egress journal tests: written out as the journal writes them.

#include "app/runtime/json.h"

#include <string>

namespace egress_journal_sample {

inline const std::string kNode(64, 'a');
inline const std::string kAccount(64, 'b');
inline const std::string kAirport(64, 'c');
inline const std::string kScope = "sha256:" + std::string(64, 'd');
inline const std::string kFingerprint = "hmac-sha256:" + std::string(64, 'e');

// A version-2 intent in the given phase; phases after pending carry generation 7.
inline Json intentJson(const std::string& phase = "pending", const std::string& operationId = "op-1")
{
    Json json = Json::object();
    json["schema_version"] = 2;
    json["phase"] = phase;
    json["operation_id"] = operationId;
    json["stable_node_id"] = kNode;
    json["account_scope"] = kAccount;
    json["airport_scope"] = kAirport;
    json["scope_id"] = kScope;
    json["config_fingerprint"] = kFingerprint;
    json["protocol_scope"] = "xray_outbound@1";
    json["dial_address"] = "203.0.113.9";
    if (phase != "pending")
        json["generation_id"] = 7;
    return json;
}

inline Json recordJson(const std::string& node = kNode)
{
    Json json = Json::object();
    json["schema_version"] = 1;
    json["stable_node_id"] = node;
    json["account_scope"] = kAccount;
    json["airport_scope"] = kAirport;
    json["scope_id"] = kScope;
    return json;
}

} // namespace egress_journal_sample
