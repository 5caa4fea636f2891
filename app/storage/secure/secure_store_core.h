#pragma once

// The state secure storage's parts share and the primitives they all use: the preferences
// handle, the one write lock, the key state, the host-bound keys, sealing and opening,
// the recovery write, the clock and the diagnostics. SecureStorageService builds one and
// hands it to each of its parts; nothing else holds one.
//
// Every change of the preferences file made by secure storage goes through set() or
// remove() here, and only while the write lock is held.
//
// Threads: main thread only.

#include "app/platform/host_facts.h"
#include "app/platform/preferences_store.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/storage/host_key_derivation.h"
#include "app/storage/secure/async_lock.h"
#include "app/storage/secure/hardware_identity.h"
#include "app/storage/secure/secure_storage_types.h"
#include "app/storage/secure/storage_key_mode.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>

class HardwareIdProvider;
class LegacyPassphraseProvider;
class StorageDiagnostics;

class SecureStoreCore {
public:
    struct Dependencies {
        PreferencesSource preferences;
        HostFacts* hostFacts = nullptr; // default: the system's
        HardwareIdProvider* hardware = nullptr; // default: the process's
        const LegacyPassphraseProvider* passphrase = nullptr; // default: the built-in one
        StorageDiagnostics* diagnostics = nullptr; // default: the process's
        // Default: the process clock in force at each use; the process's storage outlives any
        // clock that was current when it was made.
        Clock* clock = nullptr;
        std::function<QByteArray(int)> random; // default: the system's secure random source
        HostKeyDerivation::Deriver deriver; // default: PBKDF2 with 100,000 rounds
        // Error-journal lines; default: the process's journal.
        std::function<void(const QString& category, const QString& line)> journal;
        // Told after every answered change of the preferences ("set <key>" / "remove <key>").
        std::function<void(const QString& change)> changeObserver;
    };

    explicit SecureStoreCore(Dependencies dependencies);
    SecureStoreCore(const SecureStoreCore&) = delete;
    SecureStoreCore& operator=(const SecureStoreCore&) = delete;

    // --- preferences -----------------------------------------------------------------
    std::shared_ptr<PreferencesStore> prefs() const { return m_prefs; }
    bool preferencesLoaded() const { return m_prefs != nullptr; }
    // Loads once; concurrent callers share the load; a failed load is tried again next time.
    Future<void> loadPreferences();
    QCoro::Task<void> reloadPreferences();
    // The same, answering whether the file was read (callers that give up on a failure).
    QCoro::Task<bool> tryReloadPreferences();
    // The stored member of key (any type), none when absent or not loaded.
    std::optional<Json> raw(const QString& key) const;
    std::optional<QString> rawText(const QString& key) const;

    // Changes; call only while holding the write lock. They answer whether the change
    // reached the disk (the cached copy changes either way).
    Future<bool> set(const QString& key, const PreferenceValue& value);
    Future<bool> remove(const QString& key);

    // Waits for change; a false answer fails with "storage recovery write failed". On any
    // failure the preferences are reloaded from disk (so nothing half-written stays in
    // memory) and the first failure passes on. Called inside the write lock.
    QCoro::Task<void> requireRecoveryWrite(Future<bool> change);
    // The same for an entry written for a caller: fails with "secure storage write failed".
    QCoro::Task<void> requirePersisted(Future<bool> change);

    // Best-effort plain bookkeeping entries under the write lock; never fail.
    QCoro::Task<void> writeMeta(QString key, QString text);
    QCoro::Task<void> removeMeta(QString key);

    AsyncLock& writeLock() { return m_writeLock; }

    // --- keys --------------------------------------------------------------------------
    HostKeyDerivation& derivation() { return m_derivation; }
    HardwareIdProvider& hardware() { return *m_hardware; }
    const LegacyPassphraseProvider& passphrase() const { return *m_passphrase; }

    // "ENCv3:" envelope under the master key; fails with "secure storage has no write key".
    QString seal(const QString& value, const QString& prefKey) const;
    // Values up to this many characters are sealed and opened at once; larger ones (the node
    // snapshot: megabytes of base64, AES-GCM and UTF-8) on a worker.
    static constexpr qsizetype kWorkerEnvelopeChars = 256 * 1024;
    // seal() and openV3With() for a value of any size.
    Future<QString> sealAnySize(const QString& value, const QString& prefKey) const;
    Future<std::optional<QString>> openV3AnySize(const QByteArray& key, const QString& stored, const QString& prefKey) const;
    // The stored "ENCv3:" text of prefKey opened with the master key on a worker, straight from
    // the bytes the preferences file keeps a long Latin-1 text in (so this thread never widens
    // megabytes to UTF-16); none when the entry is not kept so, is no larger than
    // kWorkerEnvelopeChars, is no such envelope, there is no master key, or it does not open.
    Future<std::optional<QString>> openLargeV3InWorker(const QString& prefKey) const;
    QString sealWithKey(const QByteArray& key, const QString& value, const QString& prefKey) const;
    std::optional<QString> openV3With(const QByteArray& key, const QString& stored, const QString& prefKey) const;
    std::optional<QString> openV2With(const QByteArray& key, const QString& stored, const QString& prefKey) const;
    std::optional<QString> openLegacyV1(const QString& stored) const;
    // The master key, learned and derived keys for "ENCv3:", a known v2 key, the v1 path.
    std::optional<QString> openAny(const QString& stored, const QString& prefKey) const;

    // The diagnostics key of the master key; none without one.
    std::optional<QByteArray> diagTagKey() const;
    // 8 hex digits naming a slot label; none without a master key.
    std::optional<QString> keyIdFor(const QString& slotLabel) const;
    // The first bytes of HMAC-SHA256 under key over the parts joined by zero bytes, as hex.
    static QString hmacHexPrefix(const QByteArray& key, const QList<QByteArray>& parts, int bytes);

    // The hardware identity's value when its status is ok.
    Future<std::optional<QString>> bindingUdid();

    // --- time, randomness, diagnostics ---------------------------------------------------
    Clock& clock() const { return m_clock ? *m_clock : Clock::instance(); }
    qint64 nowSeconds() const { return clock().wallNowMs() / 1000; }
    QByteArray randomBytes(int n) const { return m_random(n); }
    QString launchId() const { return m_launchId; }
    StorageDiagnostics& diagnostics() { return *m_diagnostics; }
    bool note(const QString& text);
    void journal(const QString& category, const QString& line) const;
    // Stores a storage diagnostic event (the outbox installs itself here).
    Future<bool> report(const QString& reason, const Json& fields = Json::object());
    void setReporter(std::function<Future<bool>(const QString&, const Json&)> reporter) { m_reporter = std::move(reporter); }

    // "uninitialized", "wrap", the key source (or "legacy") in mode legacy, "locked".
    QString modeText() const;
    QString hostClass();
    void publishKeyState();

    // --- key state (StorageKeyState owns the transitions) ------------------------------
    struct KeyState {
        StorageKeyMode mode = StorageKeyMode::uninitialized;
        std::optional<QString> keySource;
        std::optional<QByteArray> masterKey;
        bool keyInitialised = false;
        bool readyFlag = false;
        int initAttempt = 0;
        std::optional<Future<void>> initFuture;
        std::optional<Future<void>> readyFuture;
        Completer<void> unlock;
        std::optional<HardwareIdentity> hardwareIdentity;
        QString lockDetail = QStringLiteral("-");
        std::optional<qint64> lockedAtMs;
        QString saltStatus = QStringLiteral("ok");
        QString keyringStatus = QStringLiteral("-");
        bool reloadPending = false;
        std::optional<Future<void>> housekeeping;
        bool diagnosticsDeliverable = false;
        int rescueBudget = 8;
        int restoreBudget = 6;
    };
    KeyState& keys() { return m_keys; }
    const KeyState& keys() const { return m_keys; }
    void setInstallSalt(const QByteArray& salt);

    // --- per-run bookkeeping of unreadable values ------------------------------------------
    QHash<QString, QSet<QString>> seenUnreadable; // preference key -> sha256 hex of stored values
    QSet<QString> resealed; // preference key + "|" + sha256 hex of the old stored value
    QList<Future<void>> pendingBackgroundWrites;
    QHash<QString, RestoredValue> openedHistory; // record key + "|" + raw sha -> opened value
    QSet<QString> failedRestoreAttempts; // record key + "|" + raw sha + "|" + key id
    QSet<QString> staleIdentitySlots;

    // Expires with this object; coroutines that resume after a worker check it.
    std::weak_ptr<bool> aliveToken() const { return m_alive; }

private:
    SealKeyState sealState() const;
    QCoro::Task<void> persistOrReload(Future<bool> change, QString code, QString message, bool reloadFailurePasses);

    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    PreferencesSource m_source;
    std::shared_ptr<PreferencesStore> m_prefs;
    std::optional<Future<void>> m_loading;
    HostFacts* m_hostFacts;
    HardwareIdProvider* m_hardware;
    const LegacyPassphraseProvider* m_passphrase;
    StorageDiagnostics* m_diagnostics;
    Clock* m_clock;
    std::function<QByteArray(int)> m_random;
    std::function<void(const QString&, const QString&)> m_journal;
    std::function<void(const QString&)> m_changeObserver;
    std::function<Future<bool>(const QString&, const Json&)> m_reporter;
    HostKeyDerivation m_derivation;
    AsyncLock m_writeLock;
    KeyState m_keys;
    QString m_launchId;
};
