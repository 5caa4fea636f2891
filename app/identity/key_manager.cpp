#include "app/identity/key_manager.h"

#include "app/api/airport_service.h"
#include "app/api/scoped_identity_storage.h"
#include "app/api/secure_storage_access.h"
#include "app/api/session_cache_access.h"
#include "app/api/session_cache_stale.h"
#include "app/identity/crypto_service.h"
#include "app/identity/device_id_rules.h"
#include "app/identity/device_id_store.h"
#include "app/identity/device_manager.h"
#include "app/identity/identity_base64.h"
#include "app/identity/identity_errors.h"
#include "app/identity/identity_json.h"
#include "app/identity/key_operation_body.h"
#include "app/identity/key_operation_errors.h"
#include "app/identity/key_operation_wire.h"
#include "app/identity/private_key_blob.h"
#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/runtime/app_error.h"
#include "app/runtime/worker.h"
#include "app/storage/secure/identity_journal_rules.h"
#include "app/storage/secure/quarantine_records.h"
#include "app/storage/secure/secure_storage_service.h"
#include "app/transport/socket_error.h"
#include "app/transport/tether_client.h"
#include "app/transport/tether_maybe_sent_exception.h"
#include "app/transport/tether_network_exception.h"
#include "app/transport/tls_error.h"

#include <QStringDecoder>

namespace {

const QString kKeyManagerDeviceIdName = QStringLiteral("device_id");
const QString kKeyManagerKeyBundleSlot = QString::fromLatin1(ScopedIdentityStorage::keyBundleSlot);
const QString kPendingSlot = QString::fromLatin1(ScopedIdentityStorage::pendingOperationSlot);
const QString kAuthOperationsSlot = QString::fromLatin1(ScopedIdentityStorage::authOperationsSlot);
const QString kRegisterPath = QStringLiteral("/api/v3/client/key/register");
const QString kRefreshPath = QStringLiteral("/api/v3/client/key/refresh");
constexpr Duration kKeyOperationTimeout = std::chrono::seconds(20);
constexpr qint64 kProofRejected = 1001;

QString keyManagerTextMember(const Json& object, const char* key)
{
    return IdentityJson::text(object, key).value_or(QString());
}

// The codes after which the service will never accept the journalled operation.
bool isTerminalKeyRejection(qint64 code)
{
    return code == 4001 || code == 4003 || code == 4007 || code == 4090 || code == 4101 || code == 4102;
}

// Busy or conflicting replies that settle nothing: the operation is sent again later.
bool isRetryableKeyCode(qint64 code)
{
    return code == 4290 || code == 4091 || code == 4092 || code == 5000;
}

bool isKeyOperationNetworkFailure(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const KeyOperationRejectedError&) {
        return false;
    } catch (const KeyOperationNetworkError&) {
        return true;
    } catch (const KeyOperationHttpFailure&) {
        return true;
    } catch (const TimeoutError&) {
        return true;
    } catch (const TetherNetworkException&) {
        return true;
    } catch (const TetherMaybeSentException&) {
        return true;
    } catch (const SocketError&) {
        return true;
    } catch (const TlsError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A stale registration: journalled before sign-in, while the scope now has an owner.
bool isStaleRegister(const PendingKeyOperation& op, const ClientIdentityScope& scope)
{
    return op.kind == ClientIdentityOperationKind::registerKey && op.accountOwner.isEmpty() && !scope.accountOwner.isEmpty();
}

bool belongsToScope(const PendingKeyOperation& op, const ClientIdentityScope& scope)
{
    return op.airportId == scope.airportId && op.deviceId == scope.deviceId && op.accountOwner == scope.accountOwner;
}

bool bundleBelongsToScope(const Json& bundle, const ClientIdentityScope& scope)
{
    return bundle.is_object() && IdentityJson::text(bundle, "airport") == scope.airportId
        && IdentityJson::text(bundle, "device") == scope.deviceId && IdentityJson::text(bundle, "account_owner") == scope.accountOwner;
}

QString hexSha256(const QByteArray& bytes)
{
    return Crypto::hex(Crypto::sha256(bytes));
}

std::optional<QString> strictUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Kept outside a capturing coroutine lambda, which g++ 12 miscompiles.
QCoro::Task<RsaKeyPair> generateOnThisThread(const RsaKeyService& rsa)
{
    co_return rsa.generateKeyPair();
}

enum class JournalMove { confirmed, unconfirmed, stillThere };

// Whether the auth journal's raw left its slot for its quarantine record. Runs in the write
// queue; a free coroutine, since g++ 12 miscompiles capturing coroutine lambdas kept in a
// std::function.
QCoro::Task<void> confirmJournalMoved(SecureStorageAccess* storage, QString prefKey, Json raw, std::shared_ptr<JournalMove> moved)
{
    const std::optional<Json> now = storage->preferences().rawValue(prefKey);
    if (now) {
        *moved = *now == raw ? JournalMove::stillThere : JournalMove::unconfirmed;
        co_return;
    }
    const std::optional<Json> record
        = QuarantineRecords::decode(storage->preferences().rawValue(QuarantineRecords::recordKey(kAuthOperationsSlot)));
    if (!record)
        co_return;
    const QString text = QuarantineRecords::rawText(raw);
    for (const QuarantineRecords::QuarantinedRaw& kept : QuarantineRecords::parseRaws(*record)) {
        if (kept.raw == text)
            *moved = JournalMove::confirmed;
    }
}

Json nullableText(const std::optional<QString>& text)
{
    return text ? toJson(*text) : Json(nullptr);
}

} // namespace

KeyManager& KeyManager::instance()
{
    static KeyManager manager([] {
        Dependencies deps;
        deps.storage = &SecureStorageAccess::production();
        deps.sessions = &SessionCacheAccess::production();
        deps.airportId = [] { return AirportService::instance().airportId(); };
        deps.airportGeneration = [] { return AirportService::instance().bootstrapGeneration(); };
        deps.trustedOrigin = [] { return AirportService::instance().trustedOrigin(); };
        deps.installSalt = [] { return SecureStorageService::instance().installSaltBytes(); };
        deps.post = [](QString url, Json body, HttpHeaders headers, Duration timeout) {
            return TetherClient::instance().postJson(std::move(url), std::move(body), std::move(headers), timeout);
        };
        deps.clock = &Clock::instance();
        deps.generateKeyPair
            = []() -> QCoro::Task<RsaKeyPair> { co_return co_await runInWorker([] { return RsaKeyService().generateKeyPair(); }); };
        deps.needsProvisionalSettle = [] { return DeviceIdStore::instance().needsProvisionalSettle(); };
        deps.settleDeviceId
            = [] { return DeviceManager::instance().resolveDeviceIdForKeyOperation([] { return KeyManager::instance().accountOwner(); }); };
        return deps;
    }());
    return manager;
}

KeyManager::KeyManager(Dependencies deps)
    : m_deps(std::move(deps))
{
    if (!m_deps.clock)
        m_deps.clock = &Clock::instance();
    if (!m_deps.generateKeyPair)
        m_deps.generateKeyPair = [this] { return generateOnThisThread(m_rsa); };
}

qint64 KeyManager::nowSeconds() const
{
    return m_deps.clock->wallNowMs() / 1000;
}

// --- the key lock -----------------------------------------------------------------------------

QCoro::Task<QByteArray> KeyManager::getKey(std::optional<QString> qrToken)
{
    co_return co_await m_keyLock.run([this, &qrToken] { return ensureV3Key(false, qrToken); });
}

QCoro::Task<bool> KeyManager::refreshKey()
{
    try {
        co_await m_keyLock.run([this] { return ensureV3Key(true, std::nullopt); });
        co_return true;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<Json> KeyManager::withKeyLock(KeyAction action, std::optional<QString> qrToken)
{
    auto run = [this, &action, &qrToken]() -> QCoro::Task<Json> {
        QByteArray key = co_await ensureV3Key(false, qrToken);
        if (!m_keyInfo || m_keyInfo->keyId.isEmpty())
            throw IdentityStateError(QStringLiteral("V3 identity key unavailable"));
        const QString keyId = m_keyInfo->keyId;
        auto task = action(key, keyId);
        co_return co_await std::move(task);
    };
    co_return co_await m_keyLock.run(run);
}

void KeyManager::invalidateCache()
{
    m_key.reset();
    m_keyInfo.reset();
    m_keyHash.reset();
    appLog(QStringLiteral("[KeyManager] In-memory key cache invalidated"));
}

void KeyManager::wipeSessionKeyMaterial()
{
    if (m_key)
        m_key->fill('\0');
    if (m_integrityKey)
        m_integrityKey->fill('\0');
    m_key.reset();
    m_integrityKey.reset();
    m_keyInfo.reset();
    m_keyHash.reset();
}

std::optional<QString> KeyManager::primaryBaseUrl() const
{
    return m_deps.trustedOrigin ? m_deps.trustedOrigin() : std::nullopt;
}

// --- private-key blobs ------------------------------------------------------------------------

std::optional<QByteArray> KeyManager::integrityKey()
{
    if (m_integrityKey)
        return m_integrityKey;
    // Without a salt nothing is kept, so a later call tries again.
    m_integrityKey = PrivateKeyBlob::integrityKeyFor(m_deps.installSalt ? m_deps.installSalt() : std::nullopt);
    return m_integrityKey;
}

QString KeyManager::encodePrivateKey(const RsaPrivateKey& key)
{
    return PrivateKeyBlob::encode(key, integrityKey());
}

RsaPrivateKey KeyManager::decodePrivateKey(const QString& text)
{
    const std::optional<QByteArray> integrity = integrityKey();
    try {
        return PrivateKeyBlob::decode(text, integrity, m_rsa);
    } catch (const IdentityStateError&) {
        if (!integrity)
            appLog(QStringLiteral("[KeyManager] RSA v2 decode: install salt unavailable for integrity verification, refusing to decode "
                                  "(suspect blob will be regenerated)"));
        else
            appLog(QStringLiteral("[KeyManager] RSA v2 integrity mismatch; the RSA key pair will be regenerated"));
        throw;
    }
}

RsaKeyPair KeyManager::decodePendingKeyPair(const QString& privateKey, const QString& publicKey)
{
    const std::optional<RsaPublicKey> pub = m_rsa.tryParseSpkiBase64(publicKey);
    if (!pub)
        throw IdentityFormatError(QStringLiteral("invalid pending RSA public key"));
    RsaKeyPair pair { *pub, decodePrivateKey(privateKey) };
    if (pair.publicKey.modulus != pair.privateKey.modulus)
        throw IdentityFormatError(QStringLiteral("pending RSA key pair mismatch"));
    return pair;
}

// --- scope and session bundle -----------------------------------------------------------------

QCoro::Task<std::optional<QString>> KeyManager::storedDeviceId()
{
    const std::optional<QString> raw = co_await m_deps.storage->read(kKeyManagerDeviceIdName);
    if (!raw)
        co_return std::nullopt;
    const QString id = DeviceIdRules::cleanDeviceId(*raw);
    if (id.isEmpty())
        co_return std::nullopt;
    co_return id;
}

QCoro::Task<ClientIdentityScope> KeyManager::resolveIdentityScope(bool requireBootstrap)
{
    ClientIdentityScope scope;
    scope.sessionGeneration = m_deps.sessions->generation();
    scope.airportGeneration = m_deps.airportGeneration();
    scope.airportId = m_deps.airportId();
    if (requireBootstrap && !primaryBaseUrl())
        throw IdentityStateError(QStringLiteral("V3 bootstrap unavailable"));
    const std::optional<QString> device = co_await storedDeviceId();
    if (!device)
        throw IdentityStateError(QStringLiteral("V3 device unavailable"));
    scope.deviceId = *device;
    scope.accountOwner = (co_await accountOwner()).value_or(QString());
    co_await verifyScopeCurrent(scope);
    co_return scope;
}

QCoro::Task<void> KeyManager::verifyScopeCurrent(ClientIdentityScope scope)
{
    const std::optional<QString> device = co_await storedDeviceId();
    const QString owner = (co_await accountOwner()).value_or(QString());
    if (device.value_or(QString()) != scope.deviceId || owner != scope.accountOwner || m_deps.airportId() != scope.airportId
        || m_deps.airportGeneration() != scope.airportGeneration || m_deps.sessions->generation() != scope.sessionGeneration)
        throw IdentityScopeChanged();
}

QCoro::Task<std::optional<Json>> KeyManager::readSessionBundle()
{
    const QString airport = m_deps.airportId();
    const std::optional<QString> device = co_await storedDeviceId();
    if (!device)
        co_return std::nullopt;
    auto read = ScopedIdentityStorage::readEntry(kKeyManagerKeyBundleSlot, airport, *device, *m_deps.storage);
    std::optional<Json> entry = co_await std::move(read);
    if (!entry || m_deps.airportId() != airport || IdentityJson::text(*entry, "airport") != airport
        || IdentityJson::text(*entry, "device") != *device)
        co_return std::nullopt;
    co_return entry;
}

QCoro::Task<std::optional<QString>> KeyManager::sessionToken()
{
    const std::optional<Json> bundle = co_await readSessionBundle();
    if (!bundle)
        co_return std::nullopt;
    const auto token = bundle->find("session_token");
    if (token == bundle->end() || token->is_null())
        co_return std::nullopt;
    const auto owner = bundle->find("account_owner");
    const bool emptyOwner = owner != bundle->end() && owner->is_string() && owner->get<std::string>().empty();
    if (!token->is_string() || token->get<std::string>().empty() || emptyOwner)
        throw IdentityStateError(QStringLiteral("invalid client session bundle"));
    co_return toQString(token->get<std::string>());
}

QCoro::Task<std::optional<QString>> KeyManager::accountOwner()
{
    const std::optional<Json> bundle = co_await readSessionBundle();
    if (!bundle)
        co_return std::nullopt;
    const auto owner = bundle->find("account_owner");
    if (owner == bundle->end() || owner->is_null())
        co_return std::nullopt;
    if (!owner->is_string())
        throw IdentityStateError(QStringLiteral("invalid client account owner"));
    if (owner->get<std::string>().empty())
        co_return std::nullopt;
    co_return toQString(owner->get<std::string>());
}

QCoro::Task<std::optional<Json>> KeyManager::readBundleEntry(ClientIdentityScope scope)
{
    auto read = ScopedIdentityStorage::readEntry(kKeyManagerKeyBundleSlot, scope.airportId, scope.deviceId, *m_deps.storage);
    co_return co_await std::move(read);
}

QCoro::Task<void> KeyManager::writeBundleEntry(ClientIdentityScope scope, std::optional<Json> bundle, bool verifyAfter)
{
    if (bundle)
        ScopedIdentityStorage::checkWrite(kKeyManagerKeyBundleSlot, scope.airportId, scope.deviceId, *bundle);
    auto write = ScopedIdentityStorage::write(
        kKeyManagerKeyBundleSlot, scope.airportId, scope.deviceId, [bundle](const std::optional<Json>&) { return bundle; },
        *m_deps.storage);
    co_await std::move(write);
    if (!verifyAfter)
        co_return;
    const std::optional<QString> device = co_await storedDeviceId();
    if (m_deps.airportId() != scope.airportId || m_deps.airportGeneration() != scope.airportGeneration
        || device.value_or(QString()) != scope.deviceId)
        throw IdentityScopeChanged();
}

QCoro::Task<void> KeyManager::writeBundleGuarded(ClientIdentityScope scope, BundleTransform transform)
{
    // Set by the transform: only the write of the new bundle checks the scope afterwards, and
    // a transform that refused leaves the stored bundle alone.
    struct Steps {
        bool made = false;
        bool newPending = false;
    };
    auto steps = std::make_shared<Steps>();
    auto read = [this, scope] { return toFuture(readBundleEntry(scope)); };
    auto make = [transform, steps](const std::optional<Json>& old) -> std::optional<Json> {
        std::optional<Json> next = transform(old);
        steps->made = steps->newPending = true;
        return next;
    };
    auto write = [this, scope, steps](const std::optional<Json>& bundle) {
        if (!steps->made)
            return Future<void>::ready();
        const bool verify = steps->newPending;
        steps->newPending = false;
        return toFuture(writeBundleEntry(scope, bundle, verify));
    };
    Future<void> run = m_deps.sessions->guardedRun(scope.sessionGeneration, read, make, write);
    co_await run;
}

QCoro::Task<void> KeyManager::commitSessionBundle(SessionCommit commit)
{
    if (!commit.sessionToken) {
        const std::optional<Json> existing = co_await readSessionBundle();
        if (!existing)
            co_return; // nothing to clear
    }
    const ClientIdentityScope scope = co_await resolveIdentityScope(commit.sessionToken.has_value());
    if (commit.generation != scope.sessionGeneration || (commit.expectedAirportId && *commit.expectedAirportId != scope.airportId)
        || (commit.expectedDeviceId && *commit.expectedDeviceId != scope.deviceId)
        || (commit.expectedAirportGeneration && *commit.expectedAirportGeneration != scope.airportGeneration))
        throw SessionCacheStale();
    if (commit.sessionToken) {
        const std::optional<PendingKeyOperation> pending = co_await readPendingOperation(scope);
        if (pending)
            throw IdentityStateError(QStringLiteral("key operation must settle before authentication"));
    }
    auto transform = [scope, commit](const std::optional<Json>& old) -> Json {
        if (!old || !bundleBelongsToScope(*old, scope))
            throw IdentityStateError(QStringLiteral("scoped key bundle unavailable for authentication"));
        if (commit.expectedKeyId) {
            const auto info = old->find("key_info");
            if (info == old->end() || !info->is_object() || IdentityJson::text(*info, "key_id") != *commit.expectedKeyId)
                throw IdentityStateError(QStringLiteral("authentication response key was superseded"));
        }
        const QString owner = commit.sessionToken ? commit.accountOwner.value_or(scope.accountOwner) : scope.accountOwner;
        if (commit.sessionToken && (commit.sessionToken->isEmpty() || owner.isEmpty()))
            throw IdentityStateError(QStringLiteral("authenticated identity missing"));
        Json next = *old;
        next["account_owner"] = toJson(owner);
        next["session_token"] = nullableText(commit.sessionToken);
        if (commit.completedAuthOperation)
            next["completed_auth_operation"] = toJson(*commit.completedAuthOperation);
        if (commit.completedAuthData)
            next["completed_auth_data"] = *commit.completedAuthData;
        if (commit.clearRefreshCredential)
            next["refresh_credential"] = nullptr;
        else if (commit.refreshCredential)
            next["refresh_credential"] = toJson(*commit.refreshCredential);
        return next;
    };
    co_await writeBundleGuarded(scope, transform);
    invalidateCache();
}

// --- the pending key operation journal --------------------------------------------------------

QCoro::Task<std::optional<PendingKeyOperation>> KeyManager::readPendingOperation(ClientIdentityScope scope)
{
    co_return co_await readPendingUnqueued(scope);
}

QCoro::Task<std::optional<PendingKeyOperation>> KeyManager::readPendingUnqueued(ClientIdentityScope scope)
{
    auto read = ScopedIdentityStorage::readEntry(kPendingSlot, scope.airportId, scope.deviceId, *m_deps.storage);
    const std::optional<Json> entry = co_await std::move(read);
    if (!entry)
        co_return std::nullopt;
    try {
        co_return PendingKeyOperation::fromEntry(
            *entry, [this](const QString& privateKey, const QString& publicKey) { return decodePendingKeyPair(privateKey, publicKey); });
    } catch (const std::exception&) {
    }
    if (m_deps.storage->note(QStringLiteral("repair[security_client_identity_pending_operation]=malformed_operation")))
        m_deps.storage->journalIdentityAction(kPendingSlot, QStringLiteral("repair"), QStringLiteral("malformed_operation"));
    m_deps.storage->reportDiagnostic(
        QStringLiteral("identity_quarantined"), Json { { "slot", kPendingSlot.toStdString() }, { "reason", "malformed_operation" } });
    appLog(QStringLiteral("[KeyManager] Removed a malformed pending key operation"));
    const Json seen = *entry;
    auto remove = ScopedIdentityStorage::write(
        kPendingSlot, scope.airportId, scope.deviceId,
        [seen](const std::optional<Json>& current) {
            // Only the entry that was judged; one written meanwhile stays.
            return current && jsonDeepEquals(*current, seen) ? std::nullopt : current;
        },
        *m_deps.storage);
    co_await std::move(remove);
    co_return std::nullopt;
}

QCoro::Task<PendingKeyOperation> KeyManager::recordPendingOperation(PendingKeyOperation op)
{
    auto record = [this, &op]() -> QCoro::Task<PendingKeyOperation> {
        const ClientIdentityScope scope { op.airportId, op.deviceId, op.accountOwner, op.accountGeneration, 0 };
        std::optional<PendingKeyOperation> existing = co_await readPendingUnqueued(scope);
        if (existing)
            co_return *existing;
        const Json entry = op.toEntry(encodePrivateKey(op.replacementKey.pair.privateKey));
        auto write = ScopedIdentityStorage::write(
            kPendingSlot, op.airportId, op.deviceId,
            [entry](const std::optional<Json>& current) { return current ? current : std::optional<Json>(entry); }, *m_deps.storage);
        co_await std::move(write);
        std::optional<PendingKeyOperation> stored = co_await readPendingUnqueued(scope);
        if (!stored)
            throw IdentityStateError(QStringLiteral("client identity operation persistence not durable"));
        co_return *stored;
    };
    co_return co_await m_journalQueue.run(record);
}

QCoro::Task<void> KeyManager::clearPendingOperation(PendingKeyOperation op)
{
    auto clear = [this, &op]() -> QCoro::Task<void> {
        const ClientIdentityScope scope { op.airportId, op.deviceId, op.accountOwner, op.accountGeneration, 0 };
        const std::optional<PendingKeyOperation> current = co_await readPendingUnqueued(scope);
        if (!current || !current->sameOperation(op))
            co_return;
        auto write = ScopedIdentityStorage::write(
            kPendingSlot, op.airportId, op.deviceId,
            [op](const std::optional<Json>& stored) { return stored && op.matchesEntry(*stored) ? std::nullopt : stored; },
            *m_deps.storage);
        co_await std::move(write);
    };
    co_await m_journalQueue.run(clear);
}

QCoro::Task<void> KeyManager::dropPendingKeyOperation(PendingKeyOperation op)
{
    const ClientIdentityScope scope { op.airportId, op.deviceId, op.accountOwner, op.accountGeneration, 0 };
    const std::optional<PendingKeyOperation> current = co_await readPendingUnqueued(scope);
    if (current && current->sameOperation(op))
        co_await clearPendingOperation(op);
}

// --- the key procedure ------------------------------------------------------------------------

void KeyManager::adoptKeyBundle(const Json& bundle)
{
    const auto aes = bundle.find("aes_key");
    const auto info = bundle.find("key_info");
    if (aes == bundle.end() || !aes->is_string() || info == bundle.end() || !info->is_object())
        throw IdentityFormatError(QStringLiteral("invalid client key bundle"));
    const KeyInfo keyInfo = KeyInfo::fromJson(*info);
    const std::optional<QByteArray> key = IdentityBase64::decode(toQString(aes->get<std::string>()));
    if (!key || key->size() != 32 || keyInfo.source != KeySource::remote || keyInfo.keyId.isEmpty() || !keyInfo.expiresAt
        || IdentityJson::text(bundle, "aes_hash") != hexSha256(*key))
        throw IdentityStateError(QStringLiteral("invalid client key bundle"));
    m_key = *key;
    m_keyInfo = keyInfo;
    m_keyHash = hexSha256(*key);
}

bool KeyManager::provisionalSettlePending() const
{
    return m_deps.needsProvisionalSettle && m_deps.needsProvisionalSettle();
}

QCoro::Task<QByteArray> KeyManager::ensureV3Key(bool forceNew, std::optional<QString> qrToken)
{
    if (provisionalSettlePending() && m_deps.settleDeviceId) {
        auto settle = m_deps.settleDeviceId();
        co_await std::move(settle);
    }
    const ClientIdentityScope scope = co_await resolveIdentityScope(true);
    std::optional<PendingKeyOperation> pending = co_await readPendingUnqueued(scope);
    auto readBundle = ScopedIdentityStorage::readEntry(kKeyManagerKeyBundleSlot, scope.airportId, scope.deviceId, *m_deps.storage);
    const std::optional<Json> bundle = co_await std::move(readBundle);
    co_await verifyScopeCurrent(scope);
    invalidateCache();

    const bool bundleMatches = bundle && bundleBelongsToScope(*bundle, scope);
    if (bundleMatches) {
        adoptKeyBundle(*bundle);
        if (pending && IdentityJson::text(*bundle, "completed_operation") == pending->operationId && belongsToScope(*pending, scope)) {
            // The operation completed before its journal entry could go.
            co_await dropPendingKeyOperation(*pending);
            co_await verifyScopeCurrent(scope);
            pending.reset();
        } else if (pending && pending->airportId == scope.airportId && pending->deviceId == scope.deviceId
            && isStaleRegister(*pending, scope)) {
            appLog(QStringLiteral("[KeyManager] Dropping a pending V3 key registration journaled without an account owner; keeping the "
                                  "restored key bundle"));
            co_await dropPendingKeyOperation(*pending);
            co_await verifyScopeCurrent(scope);
            m_deps.storage->note(QStringLiteral("stale_register_dropped"));
            m_deps.storage->reportDiagnostic(QStringLiteral("stale_register_dropped"), Json::object());
            pending.reset();
        }
        // A copy: QCoro moves from an lvalue handed to co_return, which would empty the cache.
        if (!pending && !forceNew && m_keyInfo && !m_keyInfo->isExpired(nowSeconds()))
            co_return QByteArray(*m_key);
    }
    if (pending && pending->kind == ClientIdentityOperationKind::refresh && !m_keyInfo) {
        appLog(QStringLiteral(
            "[KeyManager] Dropping a pending V3 key refresh whose key bundle is gone; registering a replacement device key"));
        co_await dropPendingKeyOperation(*pending);
        co_await verifyScopeCurrent(scope);
        pending.reset();
    }
    co_await passAuthJournalGate(scope, bundle);

    const ClientIdentityOperationKind kind
        = pending ? pending->kind : (m_keyInfo ? ClientIdentityOperationKind::refresh : ClientIdentityOperationKind::registerKey);
    if (pending && !belongsToScope(*pending, scope))
        throw IdentityStateError(QStringLiteral("unresolved identity operation belongs to another account"));
    if (kind == ClientIdentityOperationKind::refresh && (!m_keyInfo || (pending && m_keyInfo->keyId != pending->currentKey)))
        throw IdentityStateError(QStringLiteral("pending refresh proof unavailable"));
    const std::optional<QString> credential = bundleMatches ? IdentityJson::text(*bundle, "refresh_credential") : std::nullopt;

    if (kind == ClientIdentityOperationKind::registerKey)
        co_return co_await runV3KeyOperation(scope, kind, credential, qrToken);
    try {
        co_return co_await runV3KeyOperation(scope, kind, credential, std::nullopt);
    } catch (const KeyOperationRejectedError& rejected) {
        if (rejected.serviceCode() != kProofRejected)
            throw;
    }
    appLog(QStringLiteral("[KeyManager] V3 refresh proof rejected (1001); registering a replacement device key"));
    co_await verifyScopeCurrent(scope);
    co_return co_await runV3KeyOperation(scope, ClientIdentityOperationKind::registerKey, credential, qrToken);
}

QCoro::Task<void> KeyManager::passAuthJournalGate(ClientIdentityScope scope, std::optional<Json> bundle)
{
    // Three attempts, each reading the journal again after a move that did not take, and
    // one last.
    std::optional<Json> journal;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto read = m_deps.storage->readIdentitySlot(kAuthOperationsSlot);
        journal = co_await std::move(read);
        if (!journal)
            co_return;
        if (co_await clearAuthJournalForRotation(scope, bundle, *journal))
            co_return;
        if (co_await quarantineAuthJournal(*journal))
            co_return;
    }
    throw IdentityStateError(QStringLiteral("identity journal quarantine retry"));
}

QCoro::Task<bool> KeyManager::clearAuthJournalForRotation(ClientIdentityScope scope, std::optional<Json> bundle, Json journal)
{
    if (!journal.is_object())
        co_return false; // a journal of an unknown form is moved aside
    Json entries = IdentityJournalRules::authJournalEntries(journal);
    const std::string key = IdentityJournalRules::authJournalKey(scope.airportId, scope.deviceId).toStdString();
    const auto it = entries.find(key);
    if (it == entries.end())
        co_return true;
    const Json& entry = *it;
    const std::optional<QString> id = entry.is_object() ? IdentityJson::text(entry, "id") : std::nullopt;
    const std::optional<QString> keyId = entry.is_object() ? IdentityJson::text(entry, "key_id") : std::nullopt;
    if (!id || !keyId || IdentityJson::text(entry, "airport") != scope.airportId || IdentityJson::text(entry, "device") != scope.deviceId)
        co_return false;
    if (bundle && IdentityJson::text(*bundle, "completed_auth_operation") == *id)
        co_return true; // settled
    const bool stale = !(m_keyInfo && *keyId == m_keyInfo->keyId && !m_keyInfo->isExpired(nowSeconds()));
    if (!stale)
        throw IdentityStateError(QStringLiteral("authentication operation must settle before key rotation"));
    entries.erase(key);
    co_await verifyScopeCurrent(scope);
    auto commit = ScopedIdentityStorage::commitIdentitySlot(
        kAuthOperationsSlot, IdentityJournalRules::authJournalValue(entries), true, journal, *m_deps.storage);
    // A journal changed meanwhile is read again; the move aside below refuses a changed one.
    co_return co_await std::move(commit);
}

QCoro::Task<bool> KeyManager::quarantineAuthJournal(Json journal)
{
    SecureStorageAccess& storage = *m_deps.storage;
    auto ready = storage.awaitReadyFor(kAuthOperationsSlot);
    co_await std::move(ready);
    const QString prefKey = QStringLiteral("secure_") + kAuthOperationsSlot;
    const std::optional<Json> raw = storage.preferences().rawValue(prefKey);
    if (!raw || !raw->is_string())
        co_return false;
    const std::optional<Json> opened = storage.decryptJson(PreferenceValue(toQString(raw->get<std::string>())), prefKey);
    if (!opened || !jsonDeepEquals(*opened, journal))
        co_return false;
    auto move = storage.quarantineIdentitySlot(kAuthOperationsSlot, *raw, QStringLiteral("malformed_entry"));
    if (!co_await std::move(move))
        co_return false;
    // Confirm inside the write queue, after every earlier write has finished.
    auto moved = std::make_shared<JournalMove>(JournalMove::unconfirmed);
    SecureStorageAccess* store = &storage;
    const Json stored = *raw;
    auto confirm = storage.runInWriteQueue([store, prefKey, stored, moved] { return confirmJournalMoved(store, prefKey, stored, moved); });
    try {
        co_await confirm;
    } catch (const std::exception&) {
        co_return false;
    }
    if (*moved == JournalMove::stillThere)
        throw IdentityStateError(QStringLiteral("identity storage commit failed"));
    co_return *moved == JournalMove::confirmed;
}

QCoro::Task<PendingKeyOperation> KeyManager::prepareKeyOperation(ClientIdentityScope scope, ClientIdentityOperationKind kind,
    QString currentKeyId, std::optional<QString> credential, std::optional<QString> qrToken)
{
    const QString logical = kind == ClientIdentityOperationKind::refresh ? QStringLiteral("key-refresh") : QStringLiteral("key-register");
    KeyOperationBody::requireTrimmedToken(scope.airportId, 128, "airportId");
    KeyOperationBody::requireTrimmedToken(scope.deviceId, 64, "deviceId");
    if (kind == ClientIdentityOperationKind::refresh || !currentKeyId.isEmpty())
        KeyOperationBody::requireTrimmedToken(currentKeyId, 64, "currentKey");
    KeyOperationBody::requireTrimmedToken(logical, 128, "logicalRequestId");

    const std::optional<PendingKeyOperation> existing = co_await readPendingUnqueued(scope);
    if (existing) {
        if (existing->airportId != scope.airportId || existing->deviceId != scope.deviceId)
            throw IdentityStateError(QStringLiteral("pending client identity operation scope mismatch"));
        if (existing->accountOwner != scope.accountOwner || existing->kind != kind || existing->logicalRequestId != logical
            || existing->currentKey != currentKeyId)
            throw IdentityStateError(QStringLiteral("pending client identity operation request mismatch"));
        KeyOperationBody::validate(*existing);
        co_return *existing;
    }

    PendingKeyOperation op;
    op.airportId = scope.airportId;
    op.deviceId = scope.deviceId;
    op.accountGeneration = scope.sessionGeneration;
    op.accountOwner = scope.accountOwner;
    op.kind = kind;
    op.logicalRequestId = logical;
    op.currentKey = currentKeyId;
    auto generate = m_deps.generateKeyPair();
    op.replacementKey.pair = co_await std::move(generate);
    op.replacementKey.publicKeyText = m_rsa.publicKeyToSpkiBase64(op.replacementKey.pair.publicKey);
    op.requestBody = KeyOperationBody::build(kind, op.deviceId, op.replacementKey.publicKeyText, currentKeyId, qrToken, credential);
    op.requestFingerprint = KeyOperationWire::requestFingerprint(op.requestBody);
    op.operationCreatedAt = nowSeconds();
    if (op.operationCreatedAt < 1)
        throw IdentityStateError(QStringLiteral("invalid operation creation time"));
    op.operationId = DeviceIdRules::randomUuid().toLower();
    KeyOperationBody::validate(op);

    const PendingKeyOperation stored = co_await recordPendingOperation(op);
    if (stored.airportId != op.airportId || stored.deviceId != op.deviceId || stored.accountGeneration != op.accountGeneration
        || stored.accountOwner != op.accountOwner || stored.kind != op.kind || stored.logicalRequestId != op.logicalRequestId
        || stored.currentKey != op.currentKey)
        throw IdentityStateError(QStringLiteral("persisted client identity operation scope mismatch"));
    KeyOperationBody::validate(stored);
    const Json rebuilt
        = KeyOperationBody::build(kind, stored.deviceId, stored.replacementKey.publicKeyText, currentKeyId, qrToken, credential);
    if (KeyOperationWire::requestFingerprint(rebuilt) != stored.requestFingerprint)
        throw IdentityStateError(QStringLiteral("persisted client identity request conflict"));
    co_return stored;
}

QCoro::Task<QByteArray> KeyManager::runV3KeyOperation(
    ClientIdentityScope scope, ClientIdentityOperationKind kind, std::optional<QString> credential, std::optional<QString> qrToken)
{
    // A key registered now would be bound to an identifier that may still change.
    if (kind == ClientIdentityOperationKind::registerKey && provisionalSettlePending())
        throw WaivedIdentityPendingError();
    co_await verifyScopeCurrent(scope);
    const bool refresh = kind == ClientIdentityOperationKind::refresh;
    const QString currentKeyId = refresh && m_keyInfo ? m_keyInfo->keyId : QString();
    if (refresh && (currentKeyId.isEmpty() || m_keyHash.value_or(QString()).isEmpty()))
        throw IdentityStateError(QStringLiteral("V3 refresh proof unavailable"));
    // Only a registration carries the token of a running token login.
    if (refresh || (qrToken && qrToken->isEmpty()))
        qrToken.reset();
    const PendingKeyOperation op = co_await prepareKeyOperation(scope, kind, currentKeyId, credential, qrToken);
    if (!op.replacementKey.pair.isComplete())
        throw IdentityStateError(QStringLiteral("invalid V3 RSA operation key"));
    co_await verifyScopeCurrent(scope);
    co_return co_await sendKeyOperation(scope, kind, op, currentKeyId, credential);
}

QCoro::Task<QByteArray> KeyManager::sendKeyOperation(ClientIdentityScope scope, ClientIdentityOperationKind kind, PendingKeyOperation op,
    QString currentKeyId, std::optional<QString> credential)
{
    const bool refresh = kind == ClientIdentityOperationKind::refresh;
    Json body = op.requestBody;
    const qint64 timestamp = nowSeconds();
    body["timestamp"] = timestamp;
    const HttpHeaders headers { { QStringLiteral("idempotency-key"), op.operationId },
        { QStringLiteral("x-client-operation-created-at"), QString::number(op.operationCreatedAt) },
        { QStringLiteral("X-Airport-ID"), scope.airportId }, { QStringLiteral("X-Device-ID"), scope.deviceId } };
    if (refresh) {
        const std::optional<QByteArray> transcript = KeyOperationWire::refreshTranscript({ scope.airportId, scope.deviceId, currentKeyId,
            op.replacementKey.publicKeyText, op.operationId, op.operationCreatedAt, timestamp });
        if (!transcript)
            throw IdentityStateError(QStringLiteral("invalid V3 refresh transcript"));
        body["current_key_id"] = toJson(currentKeyId);
        body["signature"] = toJson(KeyOperationWire::refreshSignature(*transcript, currentKeyId, m_keyHash.value_or(QString())));
    }

    Json reply;
    try {
        auto post = postKeyOperation(refresh ? kRefreshPath : kRegisterPath, headers, body);
        reply = co_await std::move(post);
        const std::optional<qint64> code = IdentityJson::integer(reply, "code");
        if (code && isRetryableKeyCode(*code))
            throw KeyOperationHttpFailure();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (isKeyOperationNetworkFailure(error))
            throw KeyOperationNetworkError(describeException(error));
        throw;
    }

    const std::optional<qint64> code = IdentityJson::integer(reply, "code");
    const auto data = reply.find("data");
    if (code != 0 || data == reply.end() || !data->is_object()) {
        if (code && (isTerminalKeyRejection(*code) || (refresh && *code == kProofRejected)))
            co_await dropPendingKeyOperation(op);
        throw KeyOperationRejectedError(kind, code);
    }

    const std::optional<QString> encryptedKey = IdentityJson::text(*data, "encrypted_key");
    if (!encryptedKey)
        throw IdentityFormatError(QStringLiteral("missing encrypted key"));
    const std::optional<QByteArray> sealedKey = IdentityBase64::decode(*encryptedKey);
    if (!sealedKey)
        throw IdentityFormatError(QStringLiteral("missing encrypted key"));
    const QByteArray aesKey = m_rsa.decryptOaep(*sealedKey, op.replacementKey.pair.privateKey);
    if (aesKey.size() != 32)
        throw IdentityStateError(QStringLiteral("invalid V3 AES key length"));
    if (!refresh) {
        const std::optional<QString> encryptedCredential = IdentityJson::text(*data, "encrypted_refresh_credential");
        if (!encryptedCredential)
            throw IdentityFormatError(QStringLiteral("missing encrypted refresh credential"));
        const std::optional<QByteArray> sealedCredential = IdentityBase64::decode(*encryptedCredential);
        if (!sealedCredential)
            throw IdentityFormatError(QStringLiteral("invalid refresh credential"));
        const std::optional<QString> text = strictUtf8(m_rsa.decryptOaep(*sealedCredential, op.replacementKey.pair.privateKey));
        if (!text || !KeyOperationWire::isRefreshCredential(*text))
            throw IdentityFormatError(QStringLiteral("invalid refresh credential"));
        credential = *text;
    }
    KeyInfo info;
    info.keyId = IdentityJson::text(*data, "key_id").value_or(QString());
    info.source = KeySource::remote;
    info.createdAt = op.operationCreatedAt;
    info.expiresAt = IdentityJson::integer(*data, "expires_at");
    if (info.keyId.isEmpty() || !info.expiresAt || info.isExpired(nowSeconds())
        || IdentityJson::text(*data, "algorithm") != QStringLiteral("AES-256-GCM"))
        throw IdentityFormatError(QStringLiteral("invalid key response"));

    const std::optional<Json> existing = co_await readSessionBundle();
    co_await verifyScopeCurrent(scope);
    if (existing && !keyManagerTextMember(*existing, "account_owner").isEmpty() && existing->contains("session_token")
        && (*existing)["session_token"].is_null())
        credential.reset(); // signed out: the credential is not kept
    auto carried = [&existing](const char* key) {
        if (!existing || !existing->contains(key))
            return Json(nullptr);
        return (*existing)[key];
    };
    const Json bundle { { "airport", toJson(scope.airportId) }, { "device", toJson(scope.deviceId) },
        { "account_owner", toJson(scope.accountOwner) }, { "aes_key", toJson(IdentityBase64::encode(aesKey)) },
        { "key_info", info.toJson() }, { "aes_hash", toJson(hexSha256(aesKey)) }, { "refresh_credential", nullableText(credential) },
        { "completed_operation", toJson(op.operationId) }, { "session_token", carried("session_token") },
        { "completed_auth_operation", carried("completed_auth_operation") }, { "completed_auth_data", carried("completed_auth_data") } };
    co_await verifyScopeCurrent(scope);
    const BundleTransform replace = [bundle](const std::optional<Json>&) { return bundle; };
    co_await writeBundleGuarded(scope, replace);
    co_await dropPendingKeyOperation(op);
    co_await verifyScopeCurrent(scope);
    adoptKeyBundle(bundle);
    co_return aesKey;
}

QCoro::Task<Json> KeyManager::postKeyOperation(QString path, HttpHeaders headers, Json body)
{
    const std::optional<QString> base = primaryBaseUrl();
    if (!base || base->isEmpty())
        throw IdentityStateError(QStringLiteral("V3 middleware unavailable"));
    auto post = m_deps.post(*base + path, std::move(body), std::move(headers), kKeyOperationTimeout);
    const TetherResponse response = co_await std::move(post);
    const Json reply = parseJson(response.body.toStdString()).value_or(Json());
    const bool object = reply.is_object();
    if (response.statusCode == 200) {
        if (!object)
            throw IdentityFormatError(QStringLiteral("invalid V3 key response"));
        co_return reply;
    }
    if (response.statusCode >= 400 && response.statusCode <= 499 && response.statusCode != 429 && object) {
        const std::optional<qint64> code = IdentityJson::integer(reply, "code");
        if (code && *code != 0)
            co_return reply;
    }
    throw KeyOperationHttpFailure();
}
