#pragma once

// Whether a new core may start: refuses while an earlier teardown is unsettled (the
// fail-closed rule), joining the retained cleanup and native stop within a budget first.

#include "app/core/cleanup_outcome.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>

class KilnCoreService;

// The gate must outlive the futures it hands out.
class ConnectGate {
public:
    struct Neighbours {
        // The core's lifecycle: 0 idle, 1 and 3 transitional, 2 running; none when the core is
        // not loaded or too old to say.
        std::function<std::optional<int>()> lifecycleState;
        // Loaded, initialised and zyn_state says running (may throw).
        std::function<bool()> coreReportsRunning;
        // The client's own view: the tunnel is connected.
        std::function<bool()> tunnelRunning;
        std::function<bool()> cleanupPending;
        std::function<void()> markCleanupPending;
        std::function<std::optional<Future<CleanupOutcome>>()> retainedCleanup;
        std::function<std::optional<Future<int>>()> retainedNativeStop;
        // Joins the ordered cleanup in flight or starts one.
        std::function<Future<CleanupOutcome>()> runCleanup;
        // The running session or the tunnel-mode setting is TUN.
        std::function<bool()> tunMode;
        std::function<void(const QString&)> setLastError;
    };

    explicit ConnectGate(Neighbours neighbours, Clock& clock = Clock::instance());
    static ConnectGate forService(KilnCoreService& service);

    // True when a new core may start.
    Future<bool> ensurePriorCleanupSettled();
    // The retained cleanup and native stop settled (within timeout, when given) and nothing
    // is pending any more.
    Future<bool> awaitCleanupSettled(std::optional<Duration> timeout = std::nullopt);
    // The ordered cleanup confirmed both halves stopped within timeout.
    Future<bool> awaitCleanupConfirmed(Duration timeout);
    // After a disconnect inside a connect: settled when it stopped, else when the join, else
    // the confirm wait says so.
    static Future<bool> settleAfterTeardown(bool stopped, std::function<Future<bool>()> confirm, std::function<Future<bool>()> join);

private:
    QCoro::Task<bool> ensurePriorCleanupSettledTask();
    QCoro::Task<bool> joinAndCheck();
    QCoro::Task<bool> awaitCleanupSettledTask(std::optional<Duration> timeout);
    QCoro::Task<bool> awaitCleanupConfirmedTask(Duration timeout);
    template <typename T> QCoro::Task<bool> waitDone(std::optional<Future<T>> target, std::optional<Duration> deadline);
    static QCoro::Task<bool> settleAfterTeardownTask(
        bool stopped, std::function<Future<bool>()> confirm, std::function<Future<bool>()> join);
    bool pending() const;
    void startCleanupInBackground();

    Neighbours m_n;
    Clock& m_clock;
};
