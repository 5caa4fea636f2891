#pragma once

// Long-polls "user.entitlement.watch" for an entitlement generation newer than the one the
// client applied, hands each change to its owner's snapshot hook and, for a change to any
// state but active, has the owner tear the tunnel down first (once per generation). A run ends
// itself on a malformed reply, on the stop codes and on a lost session; a reset or a change of
// the session generation silences every loop of an older run. Failed polls back off with full
// jitter over 1, 2, 4 ... 600 s.
//
// Main thread. The owner keeps the watch alive while its loops run (reset() first).

#include "app/plans/entitlement_refresh_result.h"
#include "app/plans/entitlement_watch_config.h"
#include "app/plans/entitlement_watch_reply.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>

class EntitlementWatch {
public:
    enum class Outcome { retry, stop };

    struct Hooks {
        // Sends one poll; the decoded reply or a failure.
        std::function<Future<Json>(qint64 afterGeneration, qint64 waitMs)> request;
        // The account's current entitlement generation, or none.
        std::function<Future<std::optional<qint64>>()> loadBaseline;
        // Brings the client up to date for the generation.
        std::function<Future<EntitlementRefreshResult>(qint64 generation, EntitlementAccessState state)> applySnapshot;
        // Tears the tunnel down for a non-active reply.
        std::function<Future<void>(const EntitlementWatchReply& reply)> revocationTeardown;
        // Called at once when a newer non-active change is taken in.
        std::function<void()> onRevocationNoticed;
        std::function<bool(qint64 sessionGeneration)> isSessionCurrent;
        std::function<Future<void>()> onSessionInvalid;
        // An app-log line; the watch's tag is put in front.
        std::function<void(const QString&)> log;
    };

    struct Neighbours {
        Clock* clock = nullptr; // default: the process clock
        // Uniform numbers in [0, 1) for the back-off jitter; default: a source of its own.
        std::function<double()> random;
        // Whether an error ends the session (AuthGate::isAuthInvalidError).
        std::function<bool(const std::exception_ptr&)> isAuthInvalid;
    };

    static constexpr qint64 kMaxWaitMs = 15000;
    // The back-off bound of the n-th consecutive failure (the last for n of 9 or more).
    static std::chrono::seconds backoffBound(int failures);

    explicit EntitlementWatch(Hooks hooks);
    EntitlementWatch(Hooks hooks, Neighbours neighbours);
    ~EntitlementWatch();
    EntitlementWatch(const EntitlementWatch&) = delete;
    EntitlementWatch& operator=(const EntitlementWatch&) = delete;

    // Resets, then starts a run when the capabilities hold the accepted configuration.
    bool start(qint64 sessionGeneration, const Json& capabilities, std::optional<qint64> baseline);
    // Ends the run of that epoch (nothing when another epoch is current).
    void stopRun(qint64 epoch);
    // Ends any run and clears the state.
    void reset();

    bool isActive() const { return m_isActive; }
    qint64 runEpoch() const { return m_runEpoch; }
    std::optional<qint64> cursor() const { return m_cursor; }
    std::optional<qint64> appliedGeneration() const { return m_appliedGeneration; }
    int pollFailures() const { return m_pollFailures; }
    int snapshotFailures() const { return m_snapshotFailures; }
    bool snapshotLoopRunning() const { return m_applierRunning; }

private:
    bool isCurrent(qint64 epoch) const;
    QCoro::Task<void> pollLoop(qint64 epoch);
    QCoro::Task<void> snapshotLoop(qint64 epoch);
    QCoro::Task<void> snapshotPasses(qint64 epoch);
    QCoro::Task<Outcome> classifyFailure(qint64 epoch, std::exception_ptr error);
    // Classifies the failure; true when the loop goes on.
    QCoro::Task<bool> retryAfter(qint64 epoch, std::exception_ptr error);
    QCoro::Task<void> handleLostSession(qint64 epoch);
    void takeIn(qint64 epoch, const EntitlementWatchReply& reply);
    QCoro::Task<void> waitFor(qint64 epoch, Duration length);
    QCoro::Task<void> waitBackoff(qint64 epoch, int& failures);
    void releaseWaits();
    void log(const QString& message) const;
    Clock& clock() const { return m_n.clock ? *m_n.clock : Clock::instance(); }

    Hooks m_hooks;
    Neighbours m_n;
    std::optional<EntitlementWatchConfig> m_config;
    std::optional<qint64> m_sessionGeneration;
    std::optional<qint64> m_cursor;
    std::optional<qint64> m_appliedGeneration;
    qint64 m_highestGeneration = -1;
    qint64 m_runEpoch = 0;
    int m_pollFailures = 0;
    int m_snapshotFailures = 0;
    qint64 m_lastTeardownGeneration = -1;
    qint64 m_lastRevocationSignal = -1;
    bool m_isActive = false;
    bool m_sessionLost = false;
    std::optional<EntitlementWatchReply> m_pending;
    bool m_applierRunning = false;
    struct Wait;
    std::set<std::shared_ptr<Wait>> m_waits;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
