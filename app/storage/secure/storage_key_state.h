#pragma once

// How secure storage arrives at its master key in a process run, and what waits for that:
// the initialisation (hardware identity, lock rule, install salt, key choice), readiness
// with its pass limit, the locked state and the ways out of it (the no-identifier proof,
// the unlock retry, the waiver), and the bookkeeping after a key choice.
//
// Key choice on this build (the hardware identifier is the machine id):
//   identifier ok                               legacy "legacy_full"    (label with it)
//   not ok, waiver stored                       legacy "legacy_waived"  (label without)
//   absent, no identifier expected              legacy "legacy_absent"  (label without)
//   absent while expected, or failed, no waiver locked, detail "absent_expected" / the reading's
//   locked, and the key without identifier opens a stored value   legacy "legacy_noid_proven"
//
// Threads: main thread only; key derivations run on workers. Attempt numbers order
// concurrent initialisations: an attempt changes shared state only while it is current.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/storage/secure/hardware_identity.h"
#include "app/storage/secure/secure_storage_types.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class InstallSaltLoader;
class SecureStoreCore;

class StorageKeyState {
public:
    static constexpr int kExtraPasses = 8; // readiness gives up after the first pass and 8 more

    // What readiness runs once a key is chosen; the service supplies them.
    struct Hooks {
        std::function<QCoro::Task<void>()> migration; // the one-time encryption migration
        std::function<QCoro::Task<void>()> housekeeping; // the post-ready housekeeping, once per run
        std::function<void()> flushOutbox; // delivers stored diagnostic events
    };

    StorageKeyState(SecureStoreCore& core, InstallSaltLoader& salt);
    void setHooks(Hooks hooks) { m_hooks = std::move(hooks); }

    // The initialisation of the current attempt, or a new attempt when there is none.
    // Completes normally also when the store ends locked.
    Future<void> initializeKeyState();
    // Memo of ensureReady; dropped when it fails, so the next call runs it again. Fails with
    // SecureStorageLockedError or the state error "secure storage key state unstable".
    Future<void> ready();
    // True when ready; false when the store is locked and name may be skipped (a plain name
    // or a droppable cache, preferences loaded); otherwise the readiness error.
    QCoro::Task<bool> awaitReadyFor(QString name);

    // The ways out of the locked state; each answers whether the store is unlocked after.
    Future<bool> unlockAfterChange();
    Future<bool> retryUnlock();
    // Records that the user goes on without the device identity, then unlocks.
    Future<bool> waiveDeviceIdentity();
    // True at once when not locked; else waits for the unlock up to timeout.
    Future<bool> waitUntilUnlocked(Duration timeout);
    // The seal gate exists only for wrapped keys; this build's is always open.
    Future<bool> waitForSealGate(Duration timeout);

    // The no-identifier proof for a store locked in attempt.
    QCoro::Task<NoIdProofOutcome> tryLegacyNoIdProof(int attempt);

    // The post-ready housekeeping's future (its failure ignored), or a ready one.
    Future<void> pendingWrite() const;
    QCoro::Task<void> reloadPreferencesIfPending();
    bool isUdidExpected() const;
    void enterLockedState(const HardwareIdentity& identity);

private:
    QCoro::Task<void> runKeyStateInit(int attempt);
    QCoro::Task<void> ensureReady();
    // After every key choice: records that an identifier was read, drops a waiver that is no
    // longer needed, mirrors the salt and removes metadata of earlier versions. Never fails.
    QCoro::Task<void> postReadyUpkeep();
    QCoro::Task<bool> unlockAfterChangeTask();
    QCoro::Task<bool> retryUnlockTask();
    QCoro::Task<bool> waiveTask();
    QCoro::Task<bool> waitUntilUnlockedTask(Duration timeout);
    void ensureInit();
    void watchHardwareIdForUnlock();
    void reportHardwareIdDiag(const HardwareIdentity& identity);
    qint64 hardwareElapsedMs() const;

    SecureStoreCore& m_core;
    InstallSaltLoader& m_salt;
    Hooks m_hooks;
    std::optional<Future<HardwareIdentity>> m_watchedRead;
};
