#pragma once

// One durable record of a transactional node switch (an intent), the rule by which an intent may
// take the place of its earlier version, and the selected-node record. Plain values with strict
// JSON readers: a record that fails any test is refused whole with EgressJournalFormatError.
//
// Threads: any; the journal worker and the main thread both read these.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

enum class TransactionalEgressHostPhase { pending, armed, committed, applied };

// "pending", "armed", "committed", "applied".
QString hostPhaseWireName(TransactionalEgressHostPhase phase);
std::optional<TransactionalEgressHostPhase> hostPhaseFromWireName(const QString& name);
// Whether an intent in this phase carries a generation_id (every phase but pending).
bool hostPhaseCarriesGeneration(TransactionalEgressHostPhase phase);

// The one protocol scope an intent may name.
inline QString egressProtocolScope()
{
    return QStringLiteral("xray_outbound@1");
}

struct EgressIntent {
    TransactionalEgressHostPhase phase = TransactionalEgressHostPhase::pending;
    QString operationId; // [A-Za-z0-9_.:-]{1,128}
    QString stableNodeId; // 64 lower-case hex digits
    QString accountScope; // 64 lower-case hex digits
    QString airportScope; // 64 lower-case hex digits
    QString scopeId; // "sha256:" + 64 lower-case hex digits
    QString configFingerprint; // "hmac-sha256:" + 64 lower-case hex digits
    QString protocolScope = egressProtocolScope();
    std::optional<qint64> generationId; // 1 .. 2^53-1, present exactly when the phase carries one
    std::optional<QString> dialAddress; // numeric IPv4 or IPv6 address in its canonical form

    // Reads schema version 1 (no "dial_address") and 2; throws EgressJournalFormatError.
    static EgressIntent fromJson(const Json& value);
    // Always schema version 2; an absent dial address is written as "".
    Json toJson() const;

    // All ten fields equal.
    bool sameEntry(const EgressIntent& other) const;
    // Whether next may take previous's place in the ledger: same phase with equal generations,
    // pending to armed with a generation, armed to committed and committed to applied with equal
    // generations; nothing else.
    static bool canReplace(const EgressIntent& previous, const EgressIntent& next);
    // A pending intent becomes armed, other phases stay; generation and protocol scope are set.
    EgressIntent withGeneration(qint64 generation) const;
};

struct SelectedNodeRecord {
    QString stableNodeId;
    QString accountScope;
    QString airportScope;
    QString scopeId;

    // Exactly the five keys with "schema_version" 1; throws EgressJournalFormatError.
    static SelectedNodeRecord fromJson(const Json& value);
    Json toJson() const;

    bool operator==(const SelectedNodeRecord&) const = default;
};
