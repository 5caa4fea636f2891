#pragma once

// The checked replies of the transactional egress calls. Every reader unwraps the reply's
// envelope first (EgressManagementResponse, the switch reply has its own) and then tests the
// result's exact key set and each value; it returns nothing partial. Failures are
// EgressFormatError with a fixed text, refusals of the core EgressManagementError.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

enum class TransactionalEgressRecoveryPhase { clean, prepared, committed };

enum class EgressSwitchStatus { committed, failed, superseded, committedButNotPersisted, dataPlaneUnavailable };

// "EgressSwitchStatus.committed" and its kin, for logs.
QString egressSwitchStatusName(EgressSwitchStatus status);

// The core accepted the configuration; the reply's two flags are type-checked only.
struct EgressConfigureResult { };

struct EgressIdentityReply {
    QString configFingerprint;
};

struct EgressRecoveryReply {
    TransactionalEgressRecoveryPhase phase = TransactionalEgressRecoveryPhase::clean;
    // Set for prepared and committed.
    QString scopeId;
    QString operationId;
    qint64 generationId = 0;
    QString configFingerprint;
};

struct EgressSwitchResult {
    EgressSwitchStatus status = EgressSwitchStatus::failed;
    QString operationId;
    qint64 generationId = 0;

    bool operator==(const EgressSwitchResult&) const = default;
};

namespace EgressReplies {

// 1 to 2^53 - 1 as a JSON integer, else none.
std::optional<qint64> safeGeneration(const Json& value);

EgressConfigureResult parseConfigure(const std::optional<Json>& reply);
EgressIdentityReply parseIdentity(const std::optional<Json>& reply);
void parseAck(const std::optional<Json>& reply, qint64 expectedGeneration, const QString& expectedOperationId);
EgressRecoveryReply parseRecovery(const std::optional<Json>& reply);
EgressSwitchResult parseSwitch(const std::optional<Json>& reply, const QString& expectedOperationId);

// The capability block "transactional_egress_switch" has exactly its five keys, version 1
// and four true flags. Never throws.
bool supportsTransactionalEgressSwitch(const std::optional<Json>& capabilities);

} // namespace EgressReplies
