#include "app/storage/secure/secure_store_core.h"

#include "app/log/error_journal.h"
#include "app/platform/crypto.h"
#include "app/runtime/spawn.h"
#include "app/runtime/worker.h"
#include "app/storage/legacy_passphrase_provider.h"
#include "app/storage/secure/hardware_id_provider.h"
#include "app/storage/secure/storage_diagnostics.h"
#include "app/storage/secure_envelope.h"
#include "app/storage/secure_storage_state_error.h"

namespace {

QString randomHexId(const std::function<QByteArray(int)>& random)
{
    return Crypto::hex(random(4));
}

} // namespace

SecureStoreCore::SecureStoreCore(Dependencies dependencies)
    : m_source(std::move(dependencies.preferences))
    , m_hostFacts(dependencies.hostFacts ? dependencies.hostFacts : &HostFacts::system())
    , m_hardware(dependencies.hardware ? dependencies.hardware : &HardwareIdProvider::instance())
    , m_passphrase(dependencies.passphrase ? dependencies.passphrase : &LegacyPassphraseProvider::builtIn())
    , m_diagnostics(dependencies.diagnostics ? dependencies.diagnostics : &StorageDiagnostics::instance())
    , m_clock(dependencies.clock)
    , m_random(dependencies.random ? std::move(dependencies.random) : std::function<QByteArray(int)>(&Crypto::randomBytes))
    , m_journal(dependencies.journal
              ? std::move(dependencies.journal)
              : std::function<void(const QString&, const QString&)>(
                  [](const QString& category, const QString& line) { ErrorJournal::instance().append(category, line); }))
    , m_changeObserver(std::move(dependencies.changeObserver))
    , m_derivation(
          *m_hostFacts, [this] { return bindingUdid(); }, std::move(dependencies.deriver))
    , m_launchId(randomHexId(m_random))
{
}

Future<void> SecureStoreCore::loadPreferences()
{
    if (m_prefs)
        return Future<void>::ready();
    if (m_loading)
        return *m_loading;
    Completer<void> done;
    Future<std::shared_ptr<PreferencesStore>> opening = m_source
        ? m_source()
        : Future<std::shared_ptr<PreferencesStore>>::failed(
            std::make_exception_ptr(PreferencesIoError(QStringLiteral("no preferences source"))));
    m_loading = done.future();
    opening.onReady([this, alive = aliveToken(), opening, done]() mutable {
        if (alive.expired())
            return;
        m_loading.reset();
        if (opening.hasError()) {
            done.fail(opening.error());
            return;
        }
        m_prefs = opening.result();
        done.complete();
    });
    return done.future();
}

QCoro::Task<void> SecureStoreCore::reloadPreferences()
{
    if (!m_prefs)
        co_await loadPreferences();
    co_await m_prefs->reload();
}

QCoro::Task<bool> SecureStoreCore::tryReloadPreferences()
{
    try {
        co_await reloadPreferences();
    } catch (...) {
        co_return false;
    }
    co_return true;
}

std::optional<Json> SecureStoreCore::raw(const QString& key) const
{
    if (!m_prefs)
        return std::nullopt;
    return m_prefs->rawValue(key);
}

std::optional<QString> SecureStoreCore::rawText(const QString& key) const
{
    if (!m_prefs)
        return std::nullopt;
    // The store's own text, shared: a value of megabytes is not copied.
    const std::optional<PreferenceValue> value = m_prefs->value(key);
    const QString* text = value ? std::get_if<QString>(&*value) : nullptr;
    return text ? std::optional<QString>(*text) : std::nullopt;
}

Future<bool> SecureStoreCore::set(const QString& key, const PreferenceValue& value)
{
    if (!m_prefs)
        return Future<bool>::failed(std::make_exception_ptr(PreferencesIoError(QStringLiteral("preferences not loaded"))));
    Future<bool> change = m_prefs->set(key, value);
    if (m_changeObserver)
        change.onReady([observer = m_changeObserver, key] { observer(QStringLiteral("set ") + key); });
    return change;
}

Future<bool> SecureStoreCore::remove(const QString& key)
{
    if (!m_prefs)
        return Future<bool>::failed(std::make_exception_ptr(PreferencesIoError(QStringLiteral("preferences not loaded"))));
    Future<bool> change = m_prefs->remove(key);
    if (m_changeObserver)
        change.onReady([observer = m_changeObserver, key] { observer(QStringLiteral("remove ") + key); });
    return change;
}

QCoro::Task<void> SecureStoreCore::persistOrReload(Future<bool> change, QString code, QString message, bool reloadFailurePasses)
{
    std::exception_ptr failure;
    try {
        if (co_await change)
            co_return;
        failure = std::make_exception_ptr(SecureStorageStateError(code, message));
    } catch (...) {
        failure = std::current_exception();
    }
    // The cached copy took the change; the file decides what it holds now.
    m_keys.reloadPending = true;
    if (reloadFailurePasses) {
        co_await m_prefs->reload(); // a failed reload passes on and leaves the flag set
        m_keys.reloadPending = false;
    } else if (co_await tryReloadPreferences()) {
        m_keys.reloadPending = false;
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> SecureStoreCore::requireRecoveryWrite(Future<bool> change)
{
    co_await persistOrReload(
        change, QStringLiteral("storage_recovery_write_failed"), QStringLiteral("storage recovery write failed"), true);
}

QCoro::Task<void> SecureStoreCore::requirePersisted(Future<bool> change)
{
    // The caller learns of the failed write either way; the next access reloads when this one could not.
    co_await persistOrReload(change, QStringLiteral("secure_storage_write_failed"), QStringLiteral("secure storage write failed"), false);
}

QCoro::Task<void> SecureStoreCore::writeMeta(QString key, QString text)
{
    if (!m_prefs)
        co_return;
    try {
        co_await m_writeLock.run([this, &key, &text]() -> QCoro::Task<void> { co_await set(key, PreferenceValue(text)); });
    } catch (...) {
        // Bookkeeping only.
    }
}

QCoro::Task<void> SecureStoreCore::removeMeta(QString key)
{
    if (!m_prefs || !m_prefs->contains(key))
        co_return;
    try {
        co_await m_writeLock.run([this, &key]() -> QCoro::Task<void> {
            if (m_prefs->contains(key))
                co_await remove(key);
        });
    } catch (...) {
        // Bookkeeping only.
    }
}

SealKeyState SecureStoreCore::sealState() const
{
    SealKeyState state;
    state.masterKey = m_keys.masterKey;
    state.keySource = m_keys.keySource.value_or(QString());
    state.wrapMode = m_keys.mode == StorageKeyMode::wrap;
    state.ready = m_keys.readyFlag;
    return state;
}

QString SecureStoreCore::seal(const QString& value, const QString& prefKey) const
{
    return SecureEnvelope::seal(value, prefKey, sealState(), m_random);
}

Future<QString> SecureStoreCore::sealAnySize(const QString& value, const QString& prefKey) const
{
    if (value.size() <= kWorkerEnvelopeChars)
        return Future<QString>::ready(seal(value, prefKey));
    // The key check and the nonce here, so a refusal comes at once and the generator is
    // only ever called on this thread.
    const QByteArray key = SecureEnvelope::writeKey(sealState());
    const QByteArray nonce = m_random(Crypto::kGcmNonceBytes);
    return runInWorker([value, prefKey, key, nonce] { return SecureEnvelope::sealWithNonce(value, prefKey, key, nonce); });
}

Future<std::optional<QString>> SecureStoreCore::openV3AnySize(const QByteArray& key, const QString& stored, const QString& prefKey) const
{
    if (stored.size() <= kWorkerEnvelopeChars)
        return Future<std::optional<QString>>::ready(openV3With(key, stored, prefKey));
    return runInWorker([key, stored, prefKey] { return SecureEnvelope::openWith(key, stored, prefKey, SecureEnvelope::Generation::V3); });
}

Future<std::optional<QString>> SecureStoreCore::openLargeV3InWorker(const QString& prefKey) const
{
    std::optional<QByteArray> stored = m_prefs ? m_prefs->latin1Text(prefKey) : std::nullopt;
    if (!stored || stored->size() <= kWorkerEnvelopeChars || !stored->startsWith(SecureEnvelope::kPrefixV3) || !m_keys.masterKey)
        return Future<std::optional<QString>>::ready(std::nullopt);
    return runInWorker(
        [key = *m_keys.masterKey, bytes = std::move(*stored), prefKey] { return SecureEnvelope::openV3Latin1(key, bytes, prefKey); });
}

QString SecureStoreCore::sealWithKey(const QByteArray& key, const QString& value, const QString& prefKey) const
{
    return SecureEnvelope::sealWithNonce(value, prefKey, key, m_random(Crypto::kGcmNonceBytes));
}

std::optional<QString> SecureStoreCore::openV3With(const QByteArray& key, const QString& stored, const QString& prefKey) const
{
    return SecureEnvelope::openWith(key, stored, prefKey, SecureEnvelope::Generation::V3);
}

std::optional<QString> SecureStoreCore::openV2With(const QByteArray& key, const QString& stored, const QString& prefKey) const
{
    return SecureEnvelope::openWith(key, stored, prefKey, SecureEnvelope::Generation::V2);
}

std::optional<QString> SecureStoreCore::openLegacyV1(const QString& stored) const
{
    if (!stored.startsWith(QLatin1String(SecureEnvelope::kPrefixV1)))
        return std::nullopt;
    // The derivation object caches only the host facts, never this key.
    QByteArray key = SecureEnvelope::legacyV1Key(const_cast<HostKeyDerivation&>(m_derivation).legacyV1KeyInputs(*m_passphrase));
    std::optional<QString> plain = SecureEnvelope::openLegacyV1(stored, key);
    Crypto::wipe(key);
    return plain;
}

std::optional<QString> SecureStoreCore::openAny(const QString& stored, const QString& prefKey) const
{
    EnvelopeOpenKeys keys;
    if (m_keys.masterKey)
        keys.v3Keys << *m_keys.masterKey;
    keys.v3Keys << m_derivation.derivedKeys();
    keys.legacyV2Key = m_derivation.knownLegacyV2Key();
    keys.legacyV1Key = [this]() -> std::optional<QByteArray> {
        return SecureEnvelope::legacyV1Key(const_cast<HostKeyDerivation&>(m_derivation).legacyV1KeyInputs(*m_passphrase));
    };
    return SecureEnvelope::openAny(stored, prefKey, keys);
}

std::optional<QByteArray> SecureStoreCore::diagTagKey() const
{
    return HostKeyDerivation::diagTagKey(m_keys.masterKey);
}

std::optional<QString> SecureStoreCore::keyIdFor(const QString& slotLabel) const
{
    return HostKeyDerivation::keyIdFor(diagTagKey(), slotLabel);
}

QString SecureStoreCore::hmacHexPrefix(const QByteArray& key, const QList<QByteArray>& parts, int bytes)
{
    QByteArray message;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0)
            message += '\0';
        message += parts.at(i);
    }
    return Crypto::hex(Crypto::hmacSha256(key, message).left(bytes));
}

Future<std::optional<QString>> SecureStoreCore::bindingUdid()
{
    const auto& identity = m_keys.hardwareIdentity;
    if (identity && identity->isOk())
        return Future<std::optional<QString>>::ready(identity->value);
    return Future<std::optional<QString>>::ready(std::nullopt);
}

bool SecureStoreCore::note(const QString& text)
{
    return m_diagnostics->note(text);
}

void SecureStoreCore::journal(const QString& category, const QString& line) const
{
    try {
        m_journal(category, line);
    } catch (...) {
        // The journal never fails its callers.
    }
}

Future<bool> SecureStoreCore::report(const QString& reason, const Json& fields)
{
    if (!m_reporter)
        return Future<bool>::ready(false);
    return m_reporter(reason, fields);
}

QString SecureStoreCore::modeText() const
{
    switch (m_keys.mode) {
    case StorageKeyMode::uninitialized:
        return QStringLiteral("uninitialized");
    case StorageKeyMode::wrap:
        return QStringLiteral("wrap");
    case StorageKeyMode::legacy:
        return m_keys.keySource.value_or(QStringLiteral("legacy"));
    case StorageKeyMode::locked:
        return QStringLiteral("locked");
    }
    return QStringLiteral("uninitialized");
}

QString SecureStoreCore::hostClass()
{
    return classifyHostName(m_derivation.hostInputs().hostName);
}

void SecureStoreCore::publishKeyState()
{
    const auto& identity = m_keys.hardwareIdentity;
    const QString id = identity ? identity->via + QLatin1Char(':') + hardwareIdStatusName(identity->status) + QLatin1Char(':')
            + QString::number(identity->elapsedMs)
                                : QStringLiteral("-");
    const QString lock = m_keys.mode == StorageKeyMode::locked ? m_keys.lockDetail : QStringLiteral("-");
    m_diagnostics->setKeyState(hostClass(), id, m_keys.keyringStatus, m_launchId, 0, lock, modeText(), QStringLiteral("-"));
}

void SecureStoreCore::setInstallSalt(const QByteArray& salt)
{
    m_derivation.setInstallSalt(salt);
}
