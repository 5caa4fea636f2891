#pragma once

// The outcome of a connect or an in-place node switch as the connect sequence reports it.

#include "app/core/egress_reply_readers.h"

#include <QString>

#include <optional>

struct NodeSwitchResult {
    NodeSwitchResult() = default;
    NodeSwitchResult(bool ok, bool failed, std::optional<QString> warning = std::nullopt, bool retained = false, bool superseded = false)
        : ok(ok)
        , failed(failed)
        , warning(std::move(warning))
        , retained(retained)
        , superseded(superseded)
    {
    }

    bool ok = false;
    bool failed = false;
    std::optional<QString> warning;
    // The previous session still carries traffic (an in-place attempt failed or was overtaken).
    bool retained = false;
    // A newer connect attempt took over.
    bool superseded = false;
    // The core's answer to a transactional switch; none for every other path.
    std::optional<EgressSwitchResult> egressResult;
    // The transactional switch failed after its intent reached the journal.
    bool egressStateUncertain = false;

    // A success that carries a warning (TUN failed, the connection fell back to the system proxy).
    static NodeSwitchResult withWarning(const QString& message) { return { true, false, message, false, false }; }
    static NodeSwitchResult succeeded(bool ok) { return { ok, false, std::nullopt, false, false }; }
    // committed and committed_but_not_persisted are ok (the latter with its warning), failed and
    // superseded failed; data_plane_unavailable is neither.
    static NodeSwitchResult fromEgress(const EgressSwitchResult& result);

    // The tunnel confirms a cleanup before it goes on.
    bool needsCleanupConfirmation() const
    {
        return egressStateUncertain || (egressResult && egressResult->status == EgressSwitchStatus::dataPlaneUnavailable);
    }
};

inline NodeSwitchResult NodeSwitchResult::fromEgress(const EgressSwitchResult& result)
{
    NodeSwitchResult out;
    out.ok = result.status == EgressSwitchStatus::committed || result.status == EgressSwitchStatus::committedButNotPersisted;
    out.failed = result.status == EgressSwitchStatus::failed || result.status == EgressSwitchStatus::superseded;
    out.egressResult = result;
    if (result.status == EgressSwitchStatus::committedButNotPersisted)
        out.warning = QStringLiteral("The new egress is active, but saving the selection is pending durable reconciliation (operation=")
            + result.operationId + QStringLiteral(", generation=") + QString::number(result.generationId) + QStringLiteral(").");
    return out;
}
