/*
 * Reads, writes and deletes named entries of the preferences, and forwards the other storage calls
 * to the key state, quarantine, identity and outbox parts. read, write, remove and readProtected
 * first await awaitReadyFor(name), then map the name to its preference key; the text of a
 * protected name is opened or sealed on the way. Writes and deletes change the preferences inside
 * the core's write lock. The parts share one SecureStoreCore, and its reporter and the key state's
 * hooks call back into this object.
 */
#include "app/storage/secure/secure_storage_service.h"

#include "app/runtime/spawn.h"
#include "app/storage/host_key_derivation.h"
#include "app/storage/key_derivation_prefetch.h"
#include "app/storage/process_preferences.h"
#include "app/storage/secure/encryption_migration.h"
#include "app/storage/secure/identity_slot_purge.h"
#include "app/storage/secure/install_salt.h"
#include "app/storage/secure/install_salt_loader.h"
#include "app/storage/secure/protected_names.h"
#include "app/storage/secure/secure_secret_bytes.h"
#include "app/storage/secure/storage_diagnostic_outbox.h"
#include "app/storage/secure/storage_diagnostics.h"
#include "app/storage/secure/storage_key_state.h"
#include "app/storage/secure/storage_quarantine.h"
#include "app/storage/secure_storage_state_error.h"
#include "app/storage/settings_service.h"

// Each part receives references to parts built before it, and every one needs the core. Members
// are constructed in the order the class declares them, not in the order of this list, so moving a
// declaration could hand a part a null pointer's target.
SecureStorageService::SecureStorageService(Dependencies dependencies)
    : m_core(std::make_unique<SecureStoreCore>(std::move(dependencies)))
    , m_outbox(std::make_unique<StorageDiagnosticOutbox>(*m_core))
    , m_salt(std::make_unique<InstallSaltLoader>(*m_core))
    , m_keyState(std::make_unique<StorageKeyState>(*m_core, *m_salt))
    , m_quarantine(std::make_unique<StorageQuarantine>(*m_core))
    , m_identity(std::make_unique<IdentitySlotStore>(*m_core, *m_keyState, *m_quarantine))
    , m_migration(std::make_unique<EncryptionMigration>(*m_core, *m_quarantine))
    , m_purge(std::make_unique<IdentitySlotPurge>(*m_core, *m_identity, *m_quarantine))
{
    // Set here and not passed to the core's constructor, because the core exists before the outbox
    // that takes its reports.
    m_core->setReporter([this](const QString& reason, const Json& fields) { return m_outbox->reportDiagnostic(reason, fields); });
    // The key state is built before the quarantine and the migration, so it reaches them through
    // hooks instead of constructor references.
    StorageKeyState::Hooks hooks;
    hooks.migration = [this] { return migrateEncryptionV8(); };
    hooks.housekeeping = [this] { return postReadyHousekeeping(); };
    // Spawned, so whoever calls this hook does not wait for the flush. The two hooks above return
    // their tasks and can be awaited.
    hooks.flushOutbox = [this] { spawn(m_outbox->flush(), QStringLiteral("storage diagnostics flush")); };
    m_keyState->setHooks(std::move(hooks));
}

QCoro::Task<void> SecureStorageService::migrateEncryptionV8()
{
    return m_migration->run();
}

SecureStorageService::~SecureStorageService()
{
    // A flush hook left behind would call into this object.
    m_core->diagnostics().setFlushHook({});
}

SecureStorageService& SecureStorageService::instance()
{
    // The lambda runs once, on the first call. Nothing inside it may call instance() again,
    // because re-entering the initialisation of a local static is undefined behaviour.
    static SecureStorageService* service = [] {
        Dependencies dependencies;
        dependencies.preferences = ProcessPreferences::source();
        dependencies.passphrase = &SettingsService::instance();
        // The key derived ahead at process entry serves the first derivation when it is for
        // the same label and salt.
        dependencies.deriver = [](const QByteArray& label, const QByteArray& salt) {
            if (std::optional<QByteArray> key = KeyDerivationPrefetch::process().take(label, salt))
                return *key;
            return deriveHostKey(label, salt);
        };
        auto* created = new SecureStorageService(std::move(dependencies)); // lives until exit
        // The error journal and the crash dumps keep their keys here from now on.
        SecretBytesStore::install(new SecureSecretBytes(*created));
        return created;
    }();
    return *service;
}

// --- start-up ----------------------------------------------------------------------------

Future<void> SecureStorageService::initializeKeyState()
{
    return m_keyState->initializeKeyState();
}

Future<void> SecureStorageService::ready()
{
    return m_keyState->ready();
}

Future<bool> SecureStorageService::awaitReadyFor(const QString& name)
{
    // Callers here treat false as "this protected name cannot be used now": reads answer none and
    // changes are dropped. An exception is a different outcome and passes through them.
    return toFuture(m_keyState->awaitReadyFor(name));
}

Future<bool> SecureStorageService::waitUntilUnlocked(Duration timeout)
{
    return m_keyState->waitUntilUnlocked(timeout);
}

Future<bool> SecureStorageService::waitForSealGate(Duration timeout)
{
    return m_keyState->waitForSealGate(timeout);
}

Future<bool> SecureStorageService::retryUnlock()
{
    return m_keyState->retryUnlock();
}

Future<bool> SecureStorageService::unlockAfterChange()
{
    return m_keyState->unlockAfterChange();
}

Future<bool> SecureStorageService::waiveDeviceIdentity()
{
    return m_keyState->waiveDeviceIdentity();
}

Future<void> SecureStorageService::pendingWrite() const
{
    return m_keyState->pendingWrite();
}

// Each try block isolates its steps: if restoring the identity state throws, records still expire
// and the outbox is still flushed. No exception from these steps reaches the key state that runs
// this as a hook.
QCoro::Task<void> SecureStorageService::postReadyHousekeeping()
{
    // The keyring sweep, the host drift report and the keyring adoption belong to the
    // wrapped-key mode, which this build never enters.
    try {
        co_await m_identity->restoreIdentityState();
    } catch (...) {
    }
    // These two share one block, so a failure to expire records also skips the pruning.
    try {
        co_await m_quarantine->expireRecords();
        co_await m_quarantine->pruneUnreadableRegistry();
    } catch (...) {
    }
    // Outside the try blocks and ahead of the flush, so it is set even when the steps above
    // failed.
    m_core->keys().diagnosticsDeliverable = true;
    try {
        co_await m_outbox->flush();
    } catch (...) {
    }
}

// --- entries -----------------------------------------------------------------------------

Future<std::optional<QString>> SecureStorageService::read(const QString& name)
{
    return toFuture(readTask(name));
}

// Tries the sources in order and stops at the first that gives a value: the worker for a large
// sealed entry, the stored text, then a fallback. Only a missing entry gets as far as
// restoreUnreadable at the end; one that is present but does not open ends earlier. The name is a
// copy, because the caller's reference may be gone after the first suspension.
QCoro::Task<std::optional<QString>> SecureStorageService::readTask(QString name)
{
    const bool ready = co_await m_keyState->awaitReadyFor(name);
    const bool isProtected = ProtectedNames::isProtected(name);
    // Readiness matters only for protected names; plain text needs no key, so it is read even when
    // ready is false.
    if (!ready && isProtected)
        co_return std::nullopt;
    const QString prefKey = ProtectedNames::preferenceKey(name);
    if (isProtected) {
        // A large sealed value (the node snapshot) opens from the file's bytes on a worker; one
        // that does not open takes the full path below, with its fallbacks.
        const Future<std::optional<QString>> opening = m_core->openLargeV3InWorker(prefKey);
        if (std::optional<QString> opened = co_await opening)
            co_return opened;
    }
    const std::optional<QString> stored = co_await m_quarantine->readStoredString(prefKey);
    const bool waived = name == QLatin1String("device_id") && m_core->keys().keySource == QStringLiteral("legacy_waived");
    if (stored) {
        if (!isProtected)
            co_return stored;
        const DecryptOutcome outcome = co_await m_quarantine->decryptStored(*stored, prefKey);
        if (outcome.value)
            co_return outcome.value;
        // After a transient failure the stored id may still open later, so the answer is none and
        // not the provisional id, which would look like a change of identity.
        if (waived && !outcome.isTransient())
            co_return co_await readTask(QStringLiteral("device_id_provisional"));
        co_return std::nullopt;
    }
    // While waived, a missing device_id goes to the provisional entry and never to the restoration
    // below.
    if (waived)
        co_return co_await readTask(QStringLiteral("device_id_provisional"));
    if (!isProtected)
        co_return std::nullopt;
    // The false asks for less than the full restoration pass that restoreKeptValue requests with
    // true.
    co_return co_await m_quarantine->restoreUnreadable(name, false);
}

Future<std::optional<QByteArray>> SecureStorageService::readBytes(const QString& name)
{
    // The pending read is passed as a parameter, not captured: a coroutine keeps its parameters in
    // its own frame, while captures live in the lambda object, which is gone once this statement
    // ends.
    return toFuture([](Future<std::optional<QString>> text) -> QCoro::Task<std::optional<QByteArray>> {
        const std::optional<QString> value = co_await text;
        if (!value)
            co_return std::nullopt;
        // Strict decoding is needed, because Qt's default skips invalid characters and would
        // return wrong bytes for a damaged text instead of none.
        const auto decoded = QByteArray::fromBase64Encoding(value->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            co_return std::nullopt;
        co_return decoded.decoded;
    }(read(name)));
}

Future<std::optional<Json>> SecureStorageService::readJson(const QString& name)
{
    return toFuture([](Future<std::optional<QString>> text) -> QCoro::Task<std::optional<Json>> {
        const std::optional<QString> value = co_await text;
        if (!value)
            co_return std::nullopt;
        std::optional<Json> parsed = parseJson(value->toUtf8());
        // A text such as [1] parses but is an array, so it also answers none.
        if (!parsed || !parsed->is_object())
            co_return std::nullopt;
        co_return parsed;
    }(read(name)));
}

Future<void> SecureStorageService::write(const QString& name, const QString& value)
{
    return toFuture(writeTask(name, value));
}

Future<void> SecureStorageService::writeJson(const QString& name, const Json& object)
{
    return write(name, compactJsonText(object));
}

Future<void> SecureStorageService::writeBytes(const QString& name, const QByteArray& bytes)
{
    // Base64 is pure ASCII, so the Latin-1 conversion loses nothing. The bytes 01 02 03 become the
    // text AQID, which readBytes turns back.
    return write(name, QString::fromLatin1(bytes.toBase64()));
}

// For a protected name the order is backup, seal, supersede mark, set. An exception in any of the
// first three ends the call before the entry is touched, so its previous text survives.
QCoro::Task<void> SecureStorageService::writeTask(QString name, QString value)
{
    const bool ready = co_await m_keyState->awaitReadyFor(name);
    const QString prefKey = ProtectedNames::preferenceKey(name);
    // A name that is not protected is stored as given, without backup or sealing, and whatever
    // ready says.
    if (!ProtectedNames::isProtected(name)) {
        co_await m_core->writeLock().run(
            [&]() -> QCoro::Task<void> { co_await m_core->requirePersisted(m_core->set(prefKey, PreferenceValue(value))); });
        co_return;
    }
    // The future completes normally here, so the caller cannot tell a dropped write from a stored
    // one; remove answers false in the same situation.
    if (!ready) {
        co_await noteLockedWriteDropped(name);
        co_return;
    }
    // The answer is kept until the write has succeeded, because the report at the end depends on
    // it.
    const bool backedUp = co_await m_quarantine->backupBeforeOverwrite(name);
    co_await m_core->writeLock().run([&]() -> QCoro::Task<void> {
        // Sealed in the queue: a large value seals on a worker, and a later write of the
        // same name must not overtake it.
        const Future<QString> sealing = m_core->sealAnySize(value, prefKey);
        // Sealing comes before the quarantine mark, so a failed seal leaves both the kept copy and
        // the entry as they were.
        const QString sealed = co_await sealing;
        co_await m_quarantine->markQuarantineSuperseded(name);
        // The preference key must be the one used for sealing, since the envelope's sub-key
        // belongs to that entry.
        co_await m_core->requirePersisted(m_core->set(prefKey, PreferenceValue(sealed)));
    });
    // Placed after the locked section, so a write that threw is never reported as a new journal
    // key.
    if (backedUp && ProtectedNames::isJournalKey(name))
        m_core->report(QStringLiteral("journal_key_reminted"), Json { { "key", name.toStdString() } });
}

Future<bool> SecureStorageService::remove(const QString& name)
{
    return toFuture(removeTask(name));
}

// Also answers true when there was no entry to delete; false is left for a change dropped because
// the store was not ready.
QCoro::Task<bool> SecureStorageService::removeTask(QString name)
{
    const bool ready = co_await m_keyState->awaitReadyFor(name);
    const bool isProtected = ProtectedNames::isProtected(name);
    if (!ready && isProtected) {
        co_await noteLockedWriteDropped(name);
        co_return false;
    }
    const QString prefKey = ProtectedNames::preferenceKey(name);
    co_await m_core->writeLock().run([&]() -> QCoro::Task<void> {
        // Marked even when the entry is already missing, because readTask asks the quarantine to
        // restore a missing protected entry, and a deleted value must not come back that way.
        if (isProtected)
            co_await m_quarantine->markQuarantineSuperseded(name);
        // Checked inside the lock, so an earlier queued change of the same entry is taken into
        // account.
        if (m_core->prefs()->contains(prefKey))
            co_await m_core->requirePersisted(m_core->remove(prefKey));
    });
    co_return true;
}

// Serves dropped deletes as well as dropped writes, under the same reason text.
QCoro::Task<void> SecureStorageService::noteLockedWriteDropped(QString name)
{
    m_core->note(QStringLiteral("locked_write_dropped[") + name + QLatin1Char(']'));
    Json fields { { "key", name.toStdString() } };
    // The name can be unready although the store is not locked; the extra field tells that case
    // from an ordinary lock.
    if (m_core->keys().mode != StorageKeyMode::locked)
        fields["cause"] = "adoption_deferred";
    m_core->report(QStringLiteral("locked_write_dropped"), fields);
    // The only coroutine keyword in the body. Without it this would be an ordinary function that
    // ends without returning its task.
    co_return;
}

Future<bool> SecureStorageService::containsKey(const QString& name)
{
    return toFuture([](SecureStorageService* self, QString name) -> QCoro::Task<bool> {
        // The answer is ignored on purpose: existence can be checked without a key, so a cache
        // entry in a locked store is still found.
        co_await self->m_keyState->awaitReadyFor(name);
        co_return self->m_core->prefs() && self->m_core->prefs()->contains(ProtectedNames::preferenceKey(name));
    }(this, name));
}

Future<SecureReadResult> SecureStorageService::readProtected(const QString& name)
{
    return toFuture(readProtectedTask(name));
}

// Works on the raw JSON value instead of going through read, because read answers none for both a
// missing entry and an unusable one. It does not try to restore anything from the quarantine when
// the entry is missing.
QCoro::Task<SecureReadResult> SecureStorageService::readProtectedTask(QString name)
{
    const bool ready = co_await m_keyState->awaitReadyFor(name);
    const bool isProtected = ProtectedNames::isProtected(name);
    if (!ready && isProtected)
        co_return SecureReadResult {};
    const QString prefKey = ProtectedNames::preferenceKey(name);
    const std::optional<Json> raw = m_core->raw(prefKey);
    if (!raw)
        co_return SecureReadResult {};
    // Comes before the protected check, so it applies to plain names too: writeTask stores
    // strings, and anything else can be neither opened nor returned as text.
    if (!raw->is_string()) {
        try {
            co_await m_quarantine->archiveInvalidField(prefKey, *raw);
        } catch (...) {
            // Still unreadable; the value stays where it is.
        }
        co_return SecureReadResult { SecureReadStatus::unreadable, std::nullopt };
    }
    const QString text = toQString(raw->get<std::string>());
    if (!isProtected)
        co_return SecureReadResult { SecureReadStatus::value, text };
    const DecryptOutcome outcome = co_await m_quarantine->decryptStored(text, prefKey);
    if (outcome.value)
        co_return SecureReadResult { SecureReadStatus::value, outcome.value };
    // Thrown, not answered as unreadable: SecureSecretBytes turns unreadable into none, and its
    // caller could then replace a key that would have opened later.
    if (outcome.isTransient())
        throw SecureStorageStateError(QStringLiteral("secure_storage_not_ready"), QStringLiteral("secure storage not ready"));
    co_return SecureReadResult { SecureReadStatus::unreadable, std::nullopt };
}

// Takes the preference key, not the name: secure_device_id for device_id. The text comes back as
// stored, so a sealed value still has to go through decryptStored.
Future<std::optional<QString>> SecureStorageService::readStoredString(const QString& prefKey)
{
    return toFuture(m_quarantine->readStoredString(prefKey));
}

// Synchronous, so unlike read it does not wait for readiness and can use only the keys held at the
// time of the call. prefKey must be the one the text was sealed under.
std::optional<Json> SecureStorageService::decryptJson(const Json& stored, const QString& prefKey) const
{
    if (!stored.is_string())
        return std::nullopt;
    const std::optional<QString> plain = m_core->openAny(toQString(stored.get<std::string>()), prefKey);
    if (!plain)
        return std::nullopt;
    std::optional<Json> parsed = parseJson(plain->toUtf8());
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

QString SecureStorageService::seal(const QString& value, const QString& prefKey) const
{
    // Only produces the envelope. The caller stores it, under the same prefKey and inside
    // writeLock().
    return m_core->seal(value, prefKey);
}

Future<DecryptOutcome> SecureStorageService::decryptStored(const QString& raw, const QString& prefKey)
{
    return toFuture(m_quarantine->decryptStored(raw, prefKey));
}

// --- identity slots and quarantine ---------------------------------------------------------

Future<std::optional<Json>> SecureStorageService::readIdentitySlot(const QString& slot)
{
    return toFuture(m_identity->readIdentitySlot(slot));
}

Future<IdentitySlotAnswer> SecureStorageService::quarantineIdentitySlot(const QString& slot, const Json& raw, const QString& reason,
    const std::optional<Json>& repaired, bool reset, const QStringList& triedLabels, bool merge)
{
    return toFuture(m_identity->quarantineIdentitySlot(slot, raw, reason, repaired, reset, triedLabels, merge));
}

Future<void> SecureStorageService::syncLogoutRevocationFlag(const std::optional<Json>& authOperations)
{
    return toFuture(m_identity->syncLogoutRevocationFlag(authOperations));
}

Future<void> SecureStorageService::reloadIdentityStorage()
{
    return toFuture(m_identity->reloadIdentityStorage());
}

Future<void> SecureStorageService::markQuarantineSuperseded(const QString& name)
{
    return toFuture(m_quarantine->markQuarantineSuperseded(name));
}

bool SecureStorageService::logoutRevocationPending() const
{
    return m_identity->logoutRevocationPending();
}

Future<QStringList> SecureStorageService::purgeIdentitySlots()
{
    return toFuture(m_purge->purge());
}

Future<bool> SecureStorageService::settleOwnerMerged(const QString& name, const QString& settleId, qint64 watermark)
{
    return toFuture(m_quarantine->settleOwnerMerged(name, settleId, watermark));
}

Future<SettledState> SecureStorageService::readSettledState(const QString& name)
{
    // The object and the name are parameters so that they stay in the coroutine's frame across the
    // wait for readiness.
    return toFuture([](SecureStorageService* self, QString name) -> QCoro::Task<SettledState> {
        co_await self->m_keyState->awaitReadyFor(name);
        co_return co_await self->m_quarantine->readSettledState(name);
    }(this, name));
}

Future<BackupWrite> SecureStorageService::backupValue(const QString& name, const Json& raw, const QString& reason)
{
    return toFuture(m_quarantine->quarantineValue(name, raw, reason, false));
}

Future<std::optional<QString>> SecureStorageService::restoreKeptValue(const QString& name)
{
    return toFuture([](SecureStorageService* self, QString name) -> QCoro::Task<std::optional<QString>> {
        co_await self->m_keyState->awaitReadyFor(name);
        // Identity slots are restored by the identity store, which answers JSON; other names come
        // from the quarantine as text already.
        if (!ProtectedNames::isIdentitySlot(name))
            co_return co_await self->m_quarantine->restoreUnreadable(name, true);
        const IdentitySlotAnswer answer = co_await self->m_identity->restoreIdentitySlot(name, true);
        if (!answer.value)
            co_return std::nullopt;
        co_return compactJsonText(*answer.value);
    }(this, name));
}

Future<QList<RecoveryCandidate>> SecureStorageService::recoveryCandidates(const QString& name)
{
    return toFuture([](SecureStorageService* self, QString name) -> QCoro::Task<QList<RecoveryCandidate>> {
        co_await self->m_keyState->awaitReadyFor(name);
        co_return co_await self->m_quarantine->recoveryCandidates(name);
    }(this, name));
}

// --- diagnostics ---------------------------------------------------------------------------

Future<bool> SecureStorageService::reportDiagnostic(const QString& reason, const Json& fields)
{
    // The core's own reports arrive at the same outbox method, through the reporter set in the
    // constructor.
    return m_outbox->reportDiagnostic(reason, fields);
}

Future<void> SecureStorageService::flushDiagnosticOutbox()
{
    return m_outbox->flush();
}

QList<Json> SecureStorageService::readDiagnosticOutbox() const
{
    return m_outbox->readOutbox();
}

std::optional<QByteArray> SecureStorageService::installSaltBytes() const
{
    const auto& keys = m_core->keys();
    // The derivation's copy counts only once the key is initialised. Before that, or when the
    // derivation holds no salt, the stored preference is parsed.
    if (keys.keyInitialised && m_core->derivation().installSalt())
        return m_core->derivation().installSalt();
    return InstallSalt::parse(m_core->raw(QString::fromLatin1(InstallSalt::kPreferenceKey)));
}

Future<std::optional<QString>> secureStorageRead(const QString& name)
{
    // Like the two functions below, this creates the service if nothing has used it yet.
    return SecureStorageService::instance().read(name);
}

Future<bool> secureStorageDelete(const QString& name)
{
    return SecureStorageService::instance().remove(name);
}

Future<bool> secureStorageReport(const QString& reason, const Json& fields)
{
    return SecureStorageService::instance().reportDiagnostic(reason, fields);
}
