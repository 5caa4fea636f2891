#pragma once

// Brings the tunnel back after the core died, its TUN data plane failed or the liveness probe
// found it stale: up to three reconnects 2, 4 and 8 s apart, then, with the kill switch on, a
// fail-closed hold that keeps traffic blocked and retries every 15 s, else a give-up that
// disconnects. Each run re-checks that no user connect or disconnect, teardown scope or new
// lifecycle generation overtook it before it acts; the first failure of a connection is
// reported once as an unexpected core stop.
//
// The waits for a pending cleanup are bounded (30 s): a native stop that never returns leaves
// the tunnel fail-closed with its cleanup pending and releases the connection lock, so the
// user's disconnect can still run.
//
// Threads: main thread.

#include "app/connection/probe_result.h"
#include "app/core/route_mode.h"
#include "app/nodes/server_node.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>

class Breadcrumbs;
class ConnectionLifecycle;
class KilnCoreService;

enum class RecoveryBudgetAction { fastRetry, slowRetry, giveUp };
enum class RecoveryConnectResult { connected, failed, cancelled, cleanupPending };

class CoreCrashRecovery {
public:
    struct Neighbours {
        KilnCoreService* core = nullptr;
        ConnectionLifecycle* lifecycle = nullptr;
        // The guarded connect in its recovery form; true when the tunnel is up again.
        std::function<Future<bool>(const ServerNode& node, RouteMode routeMode, const std::optional<QString>& sessionId)> reconnect;
        // The full disconnect (5 s wait); true when both halves stopped.
        std::function<Future<bool>(const QString& requester)> disconnect;
        // Settled within the bound (none: no bound).
        std::function<Future<bool>(std::optional<Duration> bound)> awaitCleanupSettled;
        std::function<bool()> killSwitchOn;
        // The crash record "core_unexpected_stop" (and its upload, when crash reports are on).
        std::function<void(const QString& message, const Json& details)> reportUnexpectedStop;
        std::function<std::optional<qint64>()> residentSetBytes;
        // The entry pool hears of the lost node (node, the node dialled, trigger, probe).
        std::function<void(const ServerNode& node, const std::optional<ServerNode>& dialed, const QString& trigger,
            const std::optional<ProbeResult>& probe)>
            reportEntryFailure;
        Breadcrumbs* breadcrumbs = nullptr;
        Clock* clock = nullptr;
    };

    struct Request {
        std::optional<QString> detail;
        std::optional<ProbeResult> probe;
        std::optional<int> teardownGeneration;
        std::optional<int> connectGeneration; // set: a continuation of an earlier run
        std::optional<RouteMode> routeMode;
        std::optional<ServerNode> node;
        std::optional<QString> sessionId;
        bool report = false;
    };

    static constexpr int kMaxAttempts = 3;

    explicit CoreCrashRecovery(Neighbours neighbours);

    // Completes when this run ends (a continuation is a run of its own).
    Future<void> recoverFromCoreFailure(const QString& trigger, Request request);
    Future<void> recoverFromCoreFailure(const QString& trigger) { return recoverFromCoreFailure(trigger, Request()); }
    // The decision for attempt n of a run with or without a node.
    static RecoveryBudgetAction decide(int attempt, bool hasNode, bool killSwitchOn);
    // clamp(2^n, 1, 30) seconds.
    static Duration backoff(int attempt);

private:
    struct Run {
        QString trigger;
        std::optional<ServerNode> node;
        std::optional<QString> sessionId;
        RouteMode routeMode = RouteMode::rule;
        int connectGeneration = 0;
        int teardownGeneration = 0;
    };

    QCoro::Task<void> recoverTask(QString trigger, Request request);
    QCoro::Task<void> giveUp(Run run);
    QCoro::Task<void> slowRetry(Run run);
    QCoro::Task<void> fastRetry(Run run, int attempt);
    QCoro::Task<RecoveryConnectResult> attemptRecoveryConnect(Run run);
    void reportUnexpectedStop(const QString& trigger, const std::optional<QString>& detail);
    bool isCurrent(const Run& run) const;
    // Ends a run without success: a continuation when still current, else the reconnecting
    // state ends (when no newer connect took over).
    void endUnsettled(const Run& run);
    void endConnecting(int connectGeneration);
    void scheduleContinuation(const Run& run);
    Request continuationOf(const Run& run) const;

    Neighbours m_n;
};
