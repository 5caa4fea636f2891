#pragma once

// Secure storage as the personal subscription store sees it, in memory: stored values by
// name (present, unreadable or absent), backup candidates with scripted consumes, removal
// notes keyed by entry key, a key mode that a test locks and unlocks, waits that end on the
// given clock, and faults to inject. Every call is recorded.

#include "app/egress/own_sources/user_subscription_storage.h"
#include "app/runtime/spawn.h"
#include "app/storage/secure_storage_state_error.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class FakeUserSubscriptionStorage final : public UserSubscriptionStorage {
public:
    // A backup candidate; consumeResult says what its consume answers (none: it throws).
    struct Candidate {
        QString value;
        std::optional<bool> consumeResult = true;
        int consumeCalls = 0;
        bool consumed = false;
    };
    struct RemovalNote {
        QString name;
        QString key;
        qint64 atMs = 0;
    };

    explicit FakeUserSubscriptionStorage(Clock& clock)
        : m_clock(clock)
    {
    }

    // --- arranging ----------------------------------------------------------------------------
    void put(const QString& name, const QString& value) { m_values.insert(name, SecureReadResult { SecureReadStatus::value, value }); }
    void putUnreadable(const QString& name) { m_values.insert(name, SecureReadResult { SecureReadStatus::unreadable, std::nullopt }); }
    std::optional<QString> stored(const QString& name) const
    {
        const auto it = m_values.constFind(name);
        return it == m_values.constEnd() ? std::nullopt : it->value;
    }
    std::shared_ptr<Candidate> addCandidate(const QString& value, std::optional<bool> consumeResult = true)
    {
        auto candidate = std::make_shared<Candidate>();
        candidate->value = value;
        candidate->consumeResult = consumeResult;
        candidates.append(candidate);
        return candidate;
    }
    void lock() { locked = true; }
    void unlock()
    {
        locked = false;
        auto waiting = std::exchange(m_unlockWaiters, {});
        for (Completer<bool>& waiter : waiting)
            waiter.complete(true);
    }

    // Errors that ready() throws, one per call, before it succeeds.
    QList<std::exception_ptr> readyFailures;
    // When set, readProtected of these names waits until the test completes it.
    std::optional<Completer<void>> readGate;
    QHash<QString, std::exception_ptr> readFailures;
    QSet<QString> failWritesOf;
    std::exception_ptr candidatesFailure;
    std::exception_ptr settledFailure;
    std::exception_ptr noteFailure; // every removal note fails with it
    QList<std::shared_ptr<Candidate>> candidates;
    QHash<QString, qint64> removalTimes; // entry key -> latest removal time (ms)
    std::optional<qint64> lostRemovalTime;
    int lostNotes = 0;
    bool locked = false;
    Completer<void> pendingWriteGate = [] {
        Completer<void> done;
        done.complete();
        return done;
    }();

    // --- observations ------------------------------------------------------------------------
    int readyCalls = 0;
    QStringList reads;
    QList<std::pair<QString, QString>> writes; // name, value, in order
    QList<RemovalNote> removalNotes;
    QList<std::pair<QString, Json>> diagnostics;
    QStringList notes;
    int pendingWriteCalls = 0;
    QList<Duration> unlockWaits;
    QList<Duration> sealGateWaits;

    // --- the interface -----------------------------------------------------------------------
    Future<void> ready() override
    {
        ++readyCalls;
        if (!readyFailures.isEmpty())
            return Future<void>::failed(readyFailures.takeFirst());
        return Future<void>::ready();
    }
    Future<SecureReadResult> readProtected(const QString& name) override
    {
        reads.append(name);
        if (!readGate)
            return answerRead(name);
        Completer<SecureReadResult> answer;
        const Future<void> gate = readGate->future();
        gate.onReady([this, name, answer]() mutable { forwardOutcome(answerRead(name), answer); });
        return answer.future();
    }
    Future<void> write(const QString& name, const QString& value) override
    {
        if (failWritesOf.contains(name))
            return Future<void>::failed(std::make_exception_ptr(SecureStorageStateError(QStringLiteral("secure storage write failed"))));
        writes.append({ name, value });
        put(name, value);
        return Future<void>::ready();
    }
    Future<QList<RecoveryCandidate>> recoveryCandidates(const QString& name) override
    {
        if (candidatesFailure)
            return Future<QList<RecoveryCandidate>>::failed(candidatesFailure);
        QList<RecoveryCandidate> out;
        if (name != QLatin1String("user_subscriptions"))
            return Future<QList<RecoveryCandidate>>::ready(out);
        for (const std::shared_ptr<Candidate>& candidate : std::as_const(candidates)) {
            if (candidate->consumed)
                continue;
            out.append(RecoveryCandidate { candidate->value, [candidate] {
                                              ++candidate->consumeCalls;
                                              if (!candidate->consumeResult)
                                                  return Future<bool>::failed(std::make_exception_ptr(
                                                      SecureStorageStateError(QStringLiteral("secure storage backup failed"))));
                                              candidate->consumed = *candidate->consumeResult;
                                              return Future<bool>::ready(*candidate->consumeResult);
                                          } });
        }
        return Future<QList<RecoveryCandidate>>::ready(out);
    }
    Future<SettledState> readSettledState(const QString&) override
    {
        if (settledFailure)
            return Future<SettledState>::failed(settledFailure);
        SettledState state;
        // One recorded form per entry key.
        for (auto it = removalTimes.constBegin(); it != removalTimes.constEnd(); ++it)
            state.settled.insert(QStringLiteral("held|") + it.key(), it.value());
        state.tagsFor = [](const QString& key) { return QStringList { QStringLiteral("held|") + key }; };
        state.settledLost = lostRemovalTime;
        state.unsettledCount = lostNotes;
        return Future<SettledState>::ready(state);
    }
    Future<bool> noteOwnerMergedRemoval(const QString& name, const QString& key, qint64 atMs) override
    {
        if (noteFailure)
            return Future<bool>::failed(noteFailure);
        removalNotes.append({ name, key, atMs });
        removalTimes[key] = std::max(removalTimes.value(key, atMs), atMs);
        return Future<bool>::ready(true);
    }
    Future<void> pendingWrite() override
    {
        ++pendingWriteCalls;
        return pendingWriteGate.future();
    }
    bool keyModeLocked() const override { return locked; }
    Future<bool> waitUntilUnlocked(Duration bound) override
    {
        unlockWaits.append(bound);
        if (!locked)
            return Future<bool>::ready(true);
        Completer<bool> waiter;
        m_unlockWaiters.append(waiter);
        m_clock.singleShot(bound, [waiter]() mutable { waiter.complete(false); });
        return waiter.future();
    }
    Future<bool> waitForSealGate(Duration bound) override
    {
        sealGateWaits.append(bound);
        Completer<bool> waiter;
        m_clock.singleShot(bound, [waiter]() mutable { waiter.complete(false); });
        return waiter.future();
    }
    void reportDiagnostic(const QString& kind, const Json& fields) override { diagnostics.append({ kind, fields }); }
    bool note(const QString& text) override
    {
        const bool first = !notes.contains(text);
        notes.append(text);
        return first;
    }

private:
    Future<SecureReadResult> answerRead(const QString& name)
    {
        if (const std::exception_ptr failure = readFailures.value(name))
            return Future<SecureReadResult>::failed(failure);
        return Future<SecureReadResult>::ready(m_values.value(name));
    }

    Clock& m_clock;
    QHash<QString, SecureReadResult> m_values;
    QList<Completer<bool>> m_unlockWaiters;
};
