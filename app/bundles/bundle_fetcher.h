#pragma once

// The per-account loop that asks the service for bundle envelopes every 300 s
// ("user.bundle_runtime_fetch"), loads and activates them in the core, keeps the confirmed
// journal of what the core accepted and advances the cursors. It also carries the remote kill
// switch: an engaged switch is journalled, released only on the service's authoritative state,
// replayed into a freshly started core before a connection is used, and kept across logout.
//
// Every result is checked against the account scope's generation after each wait, so a sign-out
// or an account change in the middle of a cycle never mixes two accounts' state. One cycle runs
// at a time; every further tick joins it.
//
// Threads: main thread.

#include "app/bundles/bundle_capability_probe.h"
#include "app/bundles/bundle_cursors.h"
#include "app/bundles/bundle_records.h"
#include "app/platform/preferences_store.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QObject>

#include <functional>
#include <optional>

class BundleRuntime;
class ConfirmedJournalStore;

class BundleFetcher : public QObject {
    Q_OBJECT
public:
    static constexpr Duration kInterval { 300000 };

    struct Neighbours {
        BundleRuntime* runtime = nullptr;
        std::optional<BundleCapabilityProbe> probe;
        ConfirmedJournalStore* journal = nullptr;
        // One query operation; its result object, or a throw.
        std::function<Future<Json>(QString operation, Json params)> query;
        PreferencesSource preferences;
        Clock* clock = nullptr;
        // A draw in [0, bound] microseconds; default: a pseudo-random generator.
        std::function<qint64(qint64 boundMicros)> draw;
    };

    explicit BundleFetcher(Neighbours neighbours, QObject* parent = nullptr);
    static BundleFetcher& instance(); // over the process's runtime, core, service and files

    // --- Account scope and cursors --------------------------------------------------------

    // False (and a reset) when either part is empty; true and nothing changed for the bound
    // scope; otherwise the new scope starts empty and a held kill switch is released.
    bool bindAccountScope(const QString& accountHash, const QString& airportId);
    void resetScope();
    bool hasBoundScope() const { return m_scopeDigest.has_value(); }
    // The journal and cursors of the bound scope; an engaged switch there engages at once.
    QCoro::Task<void> restoreCursor();

    // SHA-256 of the trimmed tenant, a NUL and the trimmed account hash, lower-case hex.
    static QString scopeDigestOf(const QString& airportId, const QString& accountHash);

    // --- Loop ----------------------------------------------------------------------------

    void start(bool immediate = true);
    void stop();
    // One cycle; joins the cycle in flight.
    Future<void> tick();
    // After a connect: starts the loop when needed and awaits one cycle; false without scope.
    QCoro::Task<bool> kick();

    // --- Kill switch ---------------------------------------------------------------------

    // Whether a connection may be used: the journal replayed into a freshly started core.
    QCoro::Task<bool> replayConfirmed();
    // The connect's step after the core started: the node's identity, the replay within
    // limit with the disconnect hook held back, then whether the connect may go on. A replay
    // that times out or throws counts as not replayed.
    QCoro::Task<bool> replayForConnect(QString nodeId, Duration limit);
    // Logout: only engaged kill switches stay in the account's journal file.
    QCoro::Task<void> retainKillSwitchesOnLogout();

    enum class ScopeMatch { match, noMatch, undecided };
    ScopeMatch scopeMatches(const KillSwitchClearTarget& target) const;

    // --- Readers -------------------------------------------------------------------------

    bool running() const { return m_running; }
    qint64 generation() const { return m_generation; }
    qint64 sinceSeq() const { return m_sinceSeq; }
    const BundleCursors& sinceSequence() const { return m_sinceSequence; }
    const QList<Json>& confirmed() const { return m_confirmed; }
    bool killSwitchResyncPending() const { return m_killSwitchResyncPending; }
    bool timerArmed() const { return m_timer.isActive(); }
    int consecutiveFailures() const { return m_consecutiveFailures; }
    // The ceiling of the retry after n consecutive failures: 60 s doubled, at most 3600 s.
    static Duration retryCeiling(int failures);

private:
    QCoro::Task<void> cycle();
    QCoro::Task<void> cycleBody();
    QCoro::Task<BundleFetchReply> fetch(QStringList kinds, BundleCursors requested);
    QCoro::Task<void> emptyReplyStep(BundleFetchReply reply, qint64 generation, QStringList kinds, BundleCursors requested);
    QCoro::Task<void> persistCursor(
        BundleFetchReply reply, qint64 generation, QStringList kinds, QString reason, BundleCursors requested, BundleCursors held);
    QCoro::Task<void> journalKernelPolicy();
    QCoro::Task<bool> applyRemoteClear(BundleFetchReply reply, qint64 generation);
    QCoro::Task<void> pruneKillSwitches();
    QCoro::Task<void> acknowledgeAndPrune(KillSwitchClearTarget target);
    QCoro::Task<void> journalDurableOwner(KillSwitchClearTarget owner, QSet<QString> evaluatedScopes);

    void armPeriodic();
    bool journalHolds(const KillSwitchClearTarget& target) const;
    bool journalHasEngagedKillSwitch() const;
    // Writes the in-memory journal of the bound scope; false (logged with prefix) on failure.
    bool writeJournal(const QList<Json>& envelopes, const QString& failurePrefix);
    qint64 nowSeconds() const;
    static Json journalOnlyRecord(const KillSwitchClearTarget& target, bool withScopeValue);

    Neighbours m_n;

    // Scope and cursors.
    qint64 m_generation = 0;
    std::optional<QString> m_scopeDigest;
    std::optional<QString> m_accountHash;
    std::optional<QString> m_airportId;
    qint64 m_sinceSeq = 0;
    BundleCursors m_sinceSequence;
    QList<Json> m_confirmed;
    bool m_killSwitchResyncPending = false;

    // Loop.
    bool m_running = false;
    TimerHandle m_timer;
    std::optional<Future<void>> m_inFlight;
    int m_consecutiveFailures = 0;
    qint64 m_attempts = 0;
    qint64 m_successes = 0;
    qint64 m_failures = 0;
    qint64 m_staged = 0;
    qint64 m_activationsAttempted = 0;
    qint64 m_activationsSucceeded = 0;
};
