#pragma once

// The checks the client makes of the core's bundle status before it reads it: a boolean key of
// another type, or a non-text "active_bundle_id" or "last_activation_result", makes the status
// unreadable; a policy with a non-text text key is left out; a status list that is not a list,
// and a row with a non-text text key, are left out with a log line.

#include "app/core/bundle_runtime_status.h"
#include "app/runtime/json.h"

#include <optional>

// The status's four policy lists as the core reported them: none when the core left a list out
// (or sent something that is not a list), which the screens tell apart from an empty list.
struct BundlePolicyLists {
    std::optional<QList<ProtocolTemplateStatus>> protocolTemplates;
    std::optional<QList<PacketTemplateStatus>> packetTemplates;
    std::optional<QList<FlowPersonaStatus>> flowPersonas;
    std::optional<QList<ScenarioPolicyStatus>> scenarioPolicies;

    bool operator==(const BundlePolicyLists&) const = default;
};

// Throws BundleException for an unreadable status.
BundleRuntimeStatus readBundleStatus(const Json& doc);
// The same, and which of its lists the core reported.
BundleRuntimeStatus readBundleStatus(const Json& doc, BundlePolicyLists& lists);
