#pragma once

// Keeps the bypass list of a running TUN session current without reconnecting: a
// reconcile recomputes it from its sources and hands the difference to the core as one
// live update; a failed update keeps the last confirmed list and retries after 30, 60,
// 120, 240 and then every 300 s. Control-plane changes are debounced into one reconcile
// 30 s after the last. A reconcile overtaken by a newer baseline, a new TUN generation or
// a connection lifecycle change gives up without touching anything.
//
// Threads: main thread; one pending reconcile timer at most.

#include "app/system_net/tun/tun_bypass_addresses.h"
#include "app/system_net/tun/tun_core_bindings.h"

#include <qcoro/qcorotask.h>

#include <functional>

enum class TunBypassMutationOutcome { applied, rejectedAndRestored, ownerSessionEnded };

QString tunBypassMutationOutcomeText(TunBypassMutationOutcome outcome);

// Runs apply; an apply that throws is reported to onError with the stage "apply" and counts
// as refused. Refused: ownerSessionEnded when ownerEnded answers true, else rejectedAndRestored.
QCoro::Task<TunBypassMutationOutcome> runBypassMutation(std::function<QCoro::Task<bool>()> apply,
    std::function<void(const QString& stage, const std::exception& error)> onError, std::function<bool()> ownerEnded);

class TunBypassUpkeep {
public:
    static constexpr Duration kChangeDebounce = std::chrono::seconds(30);

    TunBypassUpkeep(TunSessionState& state, TunSessionHost& host, TunCoreBindings& bindings, TunBypassAddresses& addresses);

    // The retry delays, by count of consecutive retries (capped at the last).
    static Duration retryDelay(int retryCount);

    void scheduleBypassRetry(const QString& source, bool retry = false);
    // Completes when done; never fails.
    QCoro::Task<void> reconcileTunBypass(QString source, bool lockHeld = false);
    void markLaneSwapBypassPending(const ServerNode& node, const QString& reason);

private:
    struct Captured {
        std::shared_ptr<const AddressSet> baseline;
        int generation = 0;
        std::optional<int> lifecycle;
    };
    bool isStale(const Captured& captured, const QString& source, const QString& stage);
    QCoro::Task<void> reconcileBody(QString source, bool lockHeld, Captured captured, bool* acquired);

    TunSessionState& m_state;
    TunSessionHost& m_host;
    TunCoreBindings& m_bindings;
    TunBypassAddresses& m_addresses;
};
