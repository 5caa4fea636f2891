/*
 * Decides whether the store gets a master key or stays locked, and takes it through the steps to
 * readiness. Initialisation reads the hardware identity and either derives a key or locks; ready()
 * builds on that with a proof attempt for a locked store, upkeep, migration and housekeeping. The
 * coroutines share the core's keys(), where initAttempt lets a suspended one notice that a newer
 * initialisation has taken over. A late hardware reading, retryUnlock and waiveDeviceIdentity all
 * leave the locked state through unlockAfterChange, which runs initialisation again.
 */
#include "app/storage/secure/storage_key_state.h"

#include "app/log/secure_logger.h"
#include "app/runtime/settled.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/storage/secure/hardware_id_provider.h"
#include "app/storage/secure/install_salt.h"
#include "app/storage/secure/install_salt_loader.h"
#include "app/storage/secure/protected_names.h"
#include "app/storage/secure/secure_storage_locked_error.h"
#include "app/storage/secure/secure_store_core.h"
#include "app/storage/secure/storage_diagnostics.h"
#include "app/storage/secure/stored_json_pair.h"

namespace {

// Set to "1" by postReadyUpkeep after a good reading. From then on an absent identifier locks the
// store instead of giving a key without it.
const QString kUdidExpected = QStringLiteral("storage_meta_v1_udid_expected");
// Written by waiveTask. Its presence alone counts, and postReadyUpkeep removes it once the
// identifier reads ok again.
const QString kUdidWaived = QStringLiteral("storage_meta_v1_udid_waived");

// Runs task into a completer whose future the caller stored before the task started, so a
// task that finishes at once still sees (and may clear) its own memo.
template <typename T> Future<T> startInto(std::optional<Future<T>>& memo, const std::function<QCoro::Task<T>()>& start)
{
    Completer<T> completer;
    memo = completer.future();
    detail::forwardTask(start(), completer);
    return completer.future();
}

} // namespace

StorageKeyState::StorageKeyState(SecureStoreCore& core, InstallSaltLoader& salt)
    : m_core(core)
    , m_salt(salt)
{
}

Future<void> StorageKeyState::initializeKeyState()
{
    auto& keys = m_core.keys();
    // Concurrent callers share one run. The memo stays after success, but locking or failing
    // clears it, so the next call starts a new attempt.
    if (keys.initFuture)
        return *keys.initFuture;
    const int attempt = ++keys.initAttempt;
    return startInto<void>(keys.initFuture, [this, attempt] { return runKeyStateInit(attempt); });
}

// A normal return does not mean there is a key: the locked state also ends without an exception,
// so callers must look at the mode afterwards.
QCoro::Task<void> StorageKeyState::runKeyStateInit(int attempt)
{
    auto& keys = m_core.keys();
    // The store may be destroyed while this coroutine is suspended, so the token is checked after
    // an await before members are used again.
    const std::weak_ptr<bool> alive = m_core.aliveToken();
    std::exception_ptr failure;
    try {
        // Every random draw comes from the system's secure source, so there is no generator
        // of the store's own to key here.
        co_await m_core.loadPreferences();
        // The diagnostics object may outlive this store, hence the weak token inside the hook.
        m_core.diagnostics().setFlushHook([this, alive] {
            if (!alive.expired() && m_hooks.flushOutbox)
                m_hooks.flushOutbox();
        });
        co_await reloadPreferencesIfPending();

        const HardwareIdentity identity = co_await m_core.hardware().readOnce();
        if (alive.expired())
            co_return;
        keys.hardwareIdentity = identity;
        reportHardwareIdDiag(identity);

        // A waiver has effect only while the reading is not ok; a good reading uses the identifier
        // as usual.
        const bool waived = !identity.isOk() && m_core.prefs()->contains(kUdidWaived);
        // Without a waiver, a failed reading locks, and an absent one locks only if an identifier
        // was expected. An absent identifier that was never expected goes on to derive a key.
        const bool lock
            = !waived && (identity.status == HardwareIdStatus::failed || (identity.status == HardwareIdStatus::absent && isUdidExpected()));
        if (lock) {
            enterLockedState(identity);
            // Clearing the memo lets unlockAfterChange run initialisation again. The attempt check
            // keeps an outdated run from clearing the memo of a newer one.
            if (keys.initAttempt == attempt)
                keys.initFuture.reset();
            co_return;
        }

        const QByteArray salt = co_await m_salt.load();
        if (alive.expired())
            co_return;
        m_core.setInstallSalt(salt);

        const QString source = waived ? QStringLiteral("legacy_waived")
                                      : (identity.isOk() ? QStringLiteral("legacy_full") : QStringLiteral("legacy_absent"));
        // The label of the host binding, with the identifier only when it reads ok.
        const HostBindingInputs inputs = co_await m_core.derivation().hostBindingInputs(true);
        const QByteArray masterKey = co_await m_core.derivation().deriveLabelKey(inputs.components());
        if (alive.expired())
            co_return;
        // The mode, key and flags are set without a suspension in between, and before the unlock
        // completes, so whoever is woken by it finds the key in place.
        keys.mode = StorageKeyMode::legacy;
        keys.keySource = source;
        keys.masterKey = masterKey;
        if (!waived)
            keys.keyringStatus = QStringLiteral("-");
        keys.keyInitialised = true;
        if (!keys.unlock.isCompleted())
            keys.unlock.complete();
        m_core.publishKeyState();
        appLog(QStringLiteral("[SecureStorage] Initialized (") + source + QLatin1Char(')'));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Dropping the memo lets the next call retry instead of receiving this error again.
    if (!alive.expired() && keys.initAttempt == attempt)
        keys.initFuture.reset();
    std::rethrow_exception(failure);
}

Future<void> StorageKeyState::ready()
{
    auto& keys = m_core.keys();
    if (keys.readyFuture)
        return *keys.readyFuture;
    Completer<void> completer;
    // Stored before ensureReady starts, so a call to ready() made during the run joins it instead
    // of starting another.
    keys.readyFuture = completer.future();
    Future<void> run = toFuture(ensureReady());
    run.onReady([this, alive = m_core.aliveToken(), run, completer]() mutable {
        if (!alive.expired() && run.hasError()) {
            auto& memo = m_core.keys().readyFuture;
            // The memo is dropped before the waiters hear of the error, so one that calls ready()
            // again gets a fresh run. The comparison protects a memo that already belongs to a
            // newer run.
            if (memo && memo->sameAs(completer.future()))
                memo.reset();
        }
        forwardOutcome(run, completer);
    });
    return completer.future();
}

QCoro::Task<void> StorageKeyState::ensureReady()
{
    auto& keys = m_core.keys();
    // A pass starts over when another initialisation overtook it. Counting from 0, there are at
    // most kExtraPasses + 1 passes before the unstable error.
    for (int pass = 0;; ++pass) {
        Future<void> init = keys.initFuture ? *keys.initFuture : initializeKeyState();
        co_await init;
        // Read after the await, because the initialisation may have raised it. It identifies the
        // state the rest of this pass relies on.
        const int attempt = keys.initAttempt;
        if (keys.mode == StorageKeyMode::locked) {
            const NoIdProofOutcome outcome = co_await tryLegacyNoIdProof(attempt);
            if (outcome == NoIdProofOutcome::superseded) {
                if (pass < kExtraPasses)
                    continue;
                throw SecureStorageStateError(
                    QStringLiteral("secure_storage_key_state_unstable"), QStringLiteral("secure storage key state unstable"));
            }
            if (outcome == NoIdProofOutcome::notApplicable) {
                m_core.report(
                    QStringLiteral("locked"), Json { { "detail", keys.lockDetail.toStdString() }, { "ms", hardwareElapsedMs() } });
                throw SecureStorageLockedError(keys.lockDetail);
            }
        }
        co_await postReadyUpkeep();
        // The upkeep suspends, so the state may have been replaced or locked meanwhile; only an
        // unchanged attempt may be declared ready.
        if (keys.initAttempt == attempt && keys.mode != StorageKeyMode::locked) {
            keys.readyFlag = true;
            co_await reloadPreferencesIfPending();
            // An exception from the migration fails readiness, and housekeeping does not start.
            if (m_hooks.migration)
                co_await m_hooks.migration();
            ensureInit();
            co_return;
        }
        if (pass >= kExtraPasses)
            throw SecureStorageStateError(
                QStringLiteral("secure_storage_key_state_unstable"), QStringLiteral("secure storage key state unstable"));
    }
}

// Answers true when the store is ready, and false when it is locked but the name can do without
// the key: an unprotected name or a droppable cache. For other protected names, and for failures
// other than a lock, the exception goes on to the caller.
QCoro::Task<bool> StorageKeyState::awaitReadyFor(QString name)
{
    std::exception_ptr failure;
    bool locked = false;
    try {
        co_await ready();
    } catch (const SecureStorageLockedError&) {
        failure = std::current_exception();
        locked = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_await reloadPreferencesIfPending();
        co_return true;
    }
    if (!locked || !m_core.preferencesLoaded() || (ProtectedNames::isProtected(name) && !ProtectedNames::isDroppableCache(name)))
        std::rethrow_exception(failure);
    co_return false;
}

void StorageKeyState::enterLockedState(const HardwareIdentity& identity)
{
    auto& keys = m_core.keys();
    keys.mode = StorageKeyMode::locked;
    keys.masterKey.reset();
    keys.keySource.reset();
    keys.keyInitialised = false;
    keys.readyFlag = false;
    keys.lockDetail = identity.status == HardwareIdStatus::absent ? QStringLiteral("absent_expected") : identity.detail;
    // Repeated lock attempts keep the first time, so the late unlock report covers the whole
    // locked period.
    if (!keys.lockedAtMs)
        keys.lockedAtMs = m_core.clock().wallNowMs();
    // A completed unlock cannot signal again, so later waiters need a new one. One still open is
    // kept, as callers may be waiting on it.
    if (keys.unlock.isCompleted())
        keys.unlock = Completer<void>();
    // The salt tag and the diagnostics stay available while locked; no salt is made here.
    if (const auto salt = InstallSalt::parse(m_core.raw(QString::fromLatin1(InstallSalt::kPreferenceKey))))
        m_core.setInstallSalt(*salt);
    watchHardwareIdForUnlock();
    m_core.publishKeyState();
}

void StorageKeyState::watchHardwareIdForUnlock()
{
    const std::optional<Future<HardwareIdentity>> pending = m_core.hardware().pendingRead();
    // Locking again during the same pending read must not add a second handler, which would start
    // a second unlock.
    if (!pending || (m_watchedRead && m_watchedRead->sameAs(*pending)))
        return;
    m_watchedRead = pending;
    pending->onReady([this, alive = m_core.aliveToken(), reading = *pending] {
        if (alive.expired() || reading.hasError())
            return;
        // The mode is tested again because the store may have been unlocked in another way before
        // the reading arrived.
        if (reading.result().isOk() && m_core.keys().mode == StorageKeyMode::locked)
            spawn(unlockAfterChange(), QStringLiteral("secure storage unlock after a late hardware reading"));
    });
}

bool StorageKeyState::isUdidExpected() const
{
    if (StoredJsonPair::fromPreferences(m_core.prefs().get()).expectsUdid())
        return true;
    return m_core.rawText(kUdidExpected) == QStringLiteral("1");
}

// Tests whether stored data opens with a key derived without the hardware identifier. It derives
// that key, tries it on one sealed value and installs it only when the value opens. Superseded
// tells ensureReady to start over; notApplicable leaves the store locked.
QCoro::Task<NoIdProofOutcome> StorageKeyState::tryLegacyNoIdProof(int attempt)
{
    auto& keys = m_core.keys();
    // A locked initialisation clears its own memo, so a memo present here means a newer run has
    // begun. The test is repeated after the derivation, which suspends.
    auto stale
        = [&keys, attempt] { return attempt != keys.initAttempt || keys.initFuture.has_value() || keys.mode != StorageKeyMode::locked; };
    if (stale())
        co_return NoIdProofOutcome::superseded;
    if (StoredJsonPair::fromPreferences(m_core.prefs().get()).expectsUdid() || m_core.rawText(kUdidExpected) == QStringLiteral("1"))
        co_return NoIdProofOutcome::notApplicable;
    const std::optional<QByteArray> salt = InstallSalt::parse(m_core.raw(QString::fromLatin1(InstallSalt::kPreferenceKey)));
    if (!salt)
        co_return NoIdProofOutcome::notApplicable;
    std::optional<QString> probeKey;
    std::optional<QString> probe;
    // The first of the two names whose stored text starts with "ENCv3:" becomes the probe. Without
    // one there is nothing to test the key against, and the store stays locked.
    for (const QString& name : { QStringLiteral("security_client_identity_key_bundle"), QStringLiteral("device_id") }) {
        const QString key = ProtectedNames::preferenceKey(name);
        const std::optional<QString> text = m_core.rawText(key);
        if (text && text->startsWith(QLatin1String("ENCv3:"))) {
            probeKey = key;
            probe = text;
            break;
        }
    }
    if (!probe)
        co_return NoIdProofOutcome::notApplicable;

    m_core.setInstallSalt(*salt);
    const std::weak_ptr<bool> alive = m_core.aliveToken();
    std::optional<QByteArray> key;
    try {
        const HostBindingInputs inputs = co_await m_core.derivation().hostBindingInputs(false);
        key = co_await m_core.derivation().deriveLabelKey(inputs.components());
    } catch (...) {
        key.reset();
    }
    if (alive.expired())
        co_return NoIdProofOutcome::notApplicable;
    if (!key)
        co_return NoIdProofOutcome::notApplicable;
    if (stale())
        co_return NoIdProofOutcome::superseded;
    if (!m_core.openV3With(*key, *probe, *probeKey))
        co_return NoIdProofOutcome::notApplicable;

    keys.mode = StorageKeyMode::legacy;
    keys.keySource = QStringLiteral("legacy_noid_proven");
    keys.masterKey = key;
    keys.keyInitialised = true;
    // A completed memo makes later calls to initializeKeyState return at once; a new run could
    // read the same bad identity and lock the store again.
    keys.initFuture = Future<void>::ready();
    m_core.report(
        QStringLiteral("legacy_noid_proven"), Json { { "detail", keys.lockDetail.toStdString() }, { "ms", hardwareElapsedMs() } });
    if (!keys.unlock.isCompleted())
        keys.unlock.complete();
    m_core.publishKeyState();
    co_return NoIdProofOutcome::taken;
}

QCoro::Task<void> StorageKeyState::postReadyUpkeep()
{
    // The writes below happen only when the stored value differs, so a start with nothing changed
    // does not rewrite these entries.
    auto& keys = m_core.keys();
    const bool identityOk = keys.hardwareIdentity && keys.hardwareIdentity->isOk();
    if (identityOk && m_core.rawText(kUdidExpected) != QStringLiteral("1"))
        co_await m_core.writeMeta(kUdidExpected, QStringLiteral("1"));
    if (identityOk && m_core.prefs() && m_core.prefs()->contains(kUdidWaived))
        co_await m_core.removeMeta(kUdidWaived);
    if (const auto salt = m_core.derivation().installSalt()) {
        const QString mirror = QString::fromLatin1(salt->toBase64());
        const QString mirrorKey = QString::fromLatin1(InstallSaltLoader::kMirrorKey);
        if (m_core.rawText(mirrorKey) != mirror)
            co_await m_core.writeMeta(mirrorKey, mirror);
    }
    if (!m_core.prefs())
        co_return;
    // These entries are removed whatever they hold, each time the upkeep runs.
    for (const QString& key : m_core.prefs()->keys()) {
        if (key == QLatin1String("storage_meta_v1_key_state") || key.startsWith(QLatin1String("storage_meta_v1_slot_")))
            co_await m_core.removeMeta(key);
    }
}

QCoro::Task<void> StorageKeyState::reloadPreferencesIfPending()
{
    if (!m_core.keys().reloadPending)
        co_return;
    co_await m_core.writeLock().run([this]() -> QCoro::Task<void> {
        // Tested again under the lock, since another caller may have reloaded while this one
        // waited. The flag is cleared only after the reload, so a reload that throws stays
        // pending.
        if (!m_core.keys().reloadPending)
            co_return;
        co_await m_core.reloadPreferences();
        m_core.keys().reloadPending = false;
    });
}

void StorageKeyState::ensureInit()
{
    auto& keys = m_core.keys();
    // Housekeeping starts once; later passes only ask for a flush of the outbox. It is not awaited
    // here, so readiness does not wait for it, and pendingWrite gives access to its end.
    if (keys.housekeeping) {
        if (m_hooks.flushOutbox)
            m_hooks.flushOutbox();
        return;
    }
    keys.housekeeping = m_hooks.housekeeping ? toFuture(m_hooks.housekeeping()) : Future<void>::ready();
}

Future<void> StorageKeyState::pendingWrite() const
{
    const auto& housekeeping = m_core.keys().housekeeping;
    if (!housekeeping)
        return Future<void>::ready();
    return settled(*housekeeping);
}

Future<bool> StorageKeyState::unlockAfterChange()
{
    return toFuture(unlockAfterChangeTask());
}

QCoro::Task<bool> StorageKeyState::unlockAfterChangeTask()
{
    auto& keys = m_core.keys();
    // A store that is not yet initialised also answers true here, as only the locked mode counts.
    if (keys.mode != StorageKeyMode::locked)
        co_return true;
    // A readiness run in progress may still unlock the store through the proof, so it is left to
    // finish before the mode is tested again.
    if (keys.readyFuture && !keys.readyFuture->isReady()) {
        try {
            co_await *keys.readyFuture;
        } catch (...) {
            // A locked readiness is what brought us here.
        }
    }
    if (keys.mode == StorageKeyMode::locked)
        co_await initializeKeyState();
    // Initialisation ends normally even when it locks again, so the mode decides the answer. An
    // exception from it reaches the caller.
    if (keys.mode == StorageKeyMode::locked)
        co_return false;
    // Locked at 1000 and unlocked at 4500 gives 3500 ms; without a recorded time it is 0.
    const qint64 lockedFor = keys.lockedAtMs ? m_core.clock().wallNowMs() - *keys.lockedAtMs : 0;
    m_core.report(QStringLiteral("unlocked_late"), Json { { "ms", lockedFor }, { "detail", keys.lockDetail.toStdString() } });
    if (!keys.unlock.isCompleted())
        keys.unlock.complete();
    co_return true;
}

Future<bool> StorageKeyState::retryUnlock()
{
    return toFuture(retryUnlockTask());
}

QCoro::Task<bool> StorageKeyState::retryUnlockTask()
{
    auto& keys = m_core.keys();
    if (keys.mode == StorageKeyMode::locked) {
        try {
            co_await m_core.hardware().readRetrying();
        } catch (...) {
            // The unlock decides from whatever reading is kept.
        }
        co_return co_await unlockAfterChange();
    }
    // This first initialisation may itself end locked, which is why the mode is tested once more
    // below.
    if (keys.mode == StorageKeyMode::uninitialized)
        co_await initializeKeyState();
    co_return keys.mode != StorageKeyMode::locked;
}

Future<bool> StorageKeyState::waiveDeviceIdentity()
{
    return toFuture(waiveTask());
}

QCoro::Task<bool> StorageKeyState::waiveTask()
{
    auto& keys = m_core.keys();
    if (keys.mode != StorageKeyMode::locked)
        co_return true;
    // Copied before the first await, because a later lock could change the shared text.
    const QString detail = keys.lockDetail;
    const Json waiver { { "at", m_core.nowSeconds() }, { "detail", detail.toStdString() } };
    // The waiver has to be stored before unlockAfterChange runs, since the new initialisation
    // looks for it in the preferences.
    co_await m_core.writeLock().run([this, &waiver]() -> QCoro::Task<void> {
        co_await m_core.requireRecoveryWrite(m_core.set(kUdidWaived, PreferenceValue(compactJsonText(waiver))));
    });
    m_core.report(QStringLiteral("udid_waived"), Json { { "detail", detail.toStdString() } });
    co_return co_await unlockAfterChange();
}

Future<bool> StorageKeyState::waitUntilUnlocked(Duration timeout)
{
    if (m_core.keys().mode != StorageKeyMode::locked)
        return Future<bool>::ready(true);
    return toFuture(waitUntilUnlockedTask(timeout));
}

QCoro::Task<bool> StorageKeyState::waitUntilUnlockedTask(Duration timeout)
{
    bool timedOut = false;
    try {
        co_await withTimeout(m_core.keys().unlock.future(), timeout, m_core.clock());
    } catch (const TimeoutError&) {
        timedOut = true;
    }
    // A timeout is not an error to the caller. The mode is read afresh because the unlock may have
    // come just as the time ran out.
    if (timedOut)
        co_return m_core.keys().mode != StorageKeyMode::locked;
    co_return true;
}

Future<bool> StorageKeyState::waitForSealGate(Duration)
{
    // The gate is open at once, whatever time the caller allows.
    return Future<bool>::ready(true);
}

void StorageKeyState::reportHardwareIdDiag(const HardwareIdentity& identity)
{
    // The two checks are independent, so one reading can produce both an error report and a
    // timeout report.
    if (identity.errorDetail) {
        const QString reason = *identity.errorDetail == QLatin1String("ffi_quarantined") ? QStringLiteral("hwid_ffi_quarantined")
                                                                                         : QStringLiteral("hwid_ffi_failed");
        m_core.report(reason, Json { { "detail", identity.errorDetail->toStdString() }, { "via", identity.via.toStdString() } });
    }
    if (identity.detail.startsWith(QLatin1String("channel_timeout")))
        m_core.report(QStringLiteral("hwid_channel_timeout"),
            Json { { "detail", identity.detail.toStdString() }, { "via", identity.via.toStdString() }, { "ms", identity.elapsedMs } });
}

qint64 StorageKeyState::hardwareElapsedMs() const
{
    const auto& identity = m_core.keys().hardwareIdentity;
    // Without a kept reading the reports carry 0 ms.
    return identity ? identity->elapsedMs : 0;
}
