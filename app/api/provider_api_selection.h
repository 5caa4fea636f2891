#pragma once

// The provider API selection of generation 3: which API generation the client uses for the
// service's contract, which client mutations may take their generation-3 route, the route of
// a read, and the check of every generation-3 reply. The core judges the contract, the routes
// and the replies; this code fixes what is passed to it and what is read from its answers.
//
// Main thread; every core call is a direct call whose input is bounded first.

#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <optional>

class ProviderCoreAccess;

enum class ProviderV3ResponseDecision { accept, fallbackV2, reject };

struct QueryRouteSelection {
    QString queryPath;
    QString fallbackPath;
    bool useV3Read = true;
    bool fallbackAllowed = false;

    // In the "v3-required" mode: the generation-3 read route for an operation of the read
    // set; ProviderV3ContractIncompatibility ("provider_v3_selection_scope_mismatch" for an
    // empty tenant or device, "client_v3_action_unsupported" otherwise). The selection
    // document is not read.
    static QueryRouteSelection select(
        const std::optional<Json>& selection, const QString& action, const QString& tenant, const QString& device, const QString& mode);
};

namespace ProviderApiSelection {

inline constexpr char selectExport[] = "zyn_provider_v3_select_v2";
inline constexpr char selectMutationExport[] = "zyn_provider_v3_select_mutation_v1";
inline constexpr char validateExport[] = "zyn_provider_v3_validate_response_v1";

// The selection document for a contract, tenant and device. Raises only
// ProviderV3ContractIncompatibility("provider_v3_route_contract_invalid").
QCoro::Task<Json> resolve(ProviderCoreAccess& core, std::optional<Json> contract, QString tenant, QString device);

// The "use_v2" record the client writes itself.
Json useV2Record(const QString& reason, const QString& tenant, const std::optional<QString>& device = std::nullopt);

bool shouldRouteAsV3Mutation(const QString& action, const std::optional<Json>& selection);

// Raises ProviderV3ContractIncompatibility with the reason it refuses the reply for.
ProviderV3ResponseDecision checkResponse(
    ProviderCoreAccess& core, const QString& action, bool fallbackAllowed, int status, const QString& replyText);
// Refuses, with "provider_v3_response_too_large", a sealed reply whose raw length already
// holds more than the operation's limit: its base64 envelope decodes to three bytes for four.
void checkRawResponseSize(const QString& action, qint64 rawBytes);
inline void checkSuccess(ProviderCoreAccess& core, const QString& action, const QString& replyText)
{
    checkResponse(core, action, false, 200, replyText);
}

} // namespace ProviderApiSelection
