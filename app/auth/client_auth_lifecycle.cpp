#include "app/auth/client_auth_lifecycle.h"

#include "app/api/airport_service.h"
#include "app/api/api_errors.h"
#include "app/api/scoped_identity_storage.h"
#include "app/api/secure_storage_access.h"
#include "app/auth/auth_replies.h"
#include "app/auth/auth_session_access.h"
#include "app/identity/device_id_rules.h"
#include "app/identity/key_operation_wire.h"
#include "app/log/log_text.h"
#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/storage/account_id.h"
#include "app/storage/secure/identity_journal_rules.h"
#include "app/storage/session_cache_stale.h"
#include "app/transport/encrypted_http_errors.h"

#include <algorithm>
#include <vector>

namespace {

const QString kJournalSlot = QString::fromLatin1(ScopedIdentityStorage::authOperationsSlot);
const QString kBundleSlot = QString::fromLatin1(ScopedIdentityStorage::keyBundleSlot);
const QString kLogout = QStringLiteral("auth.logout");
constexpr int kMaxSessionTokenLength = 4096;
constexpr int kMaxRefreshCredentialLength = 128;
constexpr int kJournalAttempts = 4;

bool isIdentityAction(const QString& action)
{
    return action == QLatin1String("auth.login") || action == QLatin1String("auth.register") || action == QLatin1String("auth.token_login")
        || action == kLogout;
}

// The same object with its top-level keys in sorted order; nested values keep their order.
Json sortedTopLevel(const Json& params)
{
    Json out = Json::object();
    if (!params.is_object())
        return out;
    std::vector<std::string> keys;
    for (auto it = params.begin(); it != params.end(); ++it)
        keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    for (const std::string& k : keys)
        out[k] = params.at(k);
    return out;
}

QString text(const Json& object, const char* key)
{
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? toQString(it->get<std::string>()) : QString();
}

bool hasText(const Json& object, const char* key, const QString& expected)
{
    if (!object.is_object())
        return false;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && toQString(it->get<std::string>()) == expected;
}

bool isServiceRejection(const EncryptedHttpException& e, std::initializer_list<qint64> codes)
{
    return e.serverVerified() && std::find(codes.begin(), codes.end(), e.serviceCode()) != codes.end();
}

} // namespace

ClientAuthLifecycle& ClientAuthLifecycle::instance()
{
    static ClientAuthLifecycle lifecycle([] {
        Dependencies deps;
        deps.sessions = &AuthSessionAccess::production();
        deps.storage = &SecureStorageAccess::production();
        deps.airportId = [] { return AirportService::instance().airportId(); };
        deps.airportGeneration = [] { return AirportService::instance().bootstrapGeneration(); };
        deps.trustedOrigin = [] { return AirportService::instance().trustedOrigin(); };
        deps.sessionToken = [] { return KeyManager::instance().sessionToken(); };
        deps.accountOwner = [] { return KeyManager::instance().accountOwner(); };
        deps.withKeyLock = [](KeyManager::KeyAction action) { return KeyManager::instance().withKeyLock(std::move(action)); };
        deps.refreshKey = [] { return KeyManager::instance().refreshKey(); };
        deps.installedKeyId = []() -> std::optional<QString> {
            const std::optional<KeyInfo>& info = KeyManager::instance().keyInfo();
            if (!info || info->keyId.isEmpty())
                return std::nullopt;
            return info->keyId;
        };
        deps.commitSessionBundle
            = [](KeyManager::SessionCommit commit) { return KeyManager::instance().commitSessionBundle(std::move(commit)); };
        deps.post = [](Json body, QString route, qint64 generation, QString airportId, EncryptedHttpOptions options) {
            return EncryptedHttp::instance().postEncrypted(
                std::move(body), false, std::move(route), generation, std::move(airportId), std::move(options));
        };
        deps.clock = &Clock::instance();
        deps.newOperationId = [] { return DeviceIdRules::randomUuid(); };
        return deps;
    }());
    return lifecycle;
}

ClientAuthLifecycle::ClientAuthLifecycle(Dependencies deps)
    : m_deps(std::move(deps))
{
}

QString ClientAuthLifecycle::authRequestFingerprint(const QByteArray& key, const QString& action, const Json& params, const Json& session)
{
    const Json triple = Json::array({ toJson(action), sortedTopLevel(params), session });
    return Crypto::hex(Crypto::hmacSha256(key, compactJsonText(triple).toUtf8()));
}

QString ClientAuthLifecycle::authJournalKey(const QString& airportId, const QString& deviceId)
{
    return IdentityJournalRules::authJournalKey(airportId, deviceId);
}

void ClientAuthLifecycle::validateV3AuthResponse(const QString& replyText)
{
    const std::optional<Json> reply = parseJson(replyText.toUtf8());
    const auto ok = [&] {
        if (!reply || !reply->is_object())
            return false;
        const auto v = reply->find("v");
        const auto c = reply->find("c");
        const auto d = reply->find("d");
        const auto m = reply->find("m");
        return v != reply->end() && *v == 2 && c != reply->end() && c->is_number_integer() && d != reply->end() && d->is_object()
            && m != reply->end() && m->is_string();
    };
    // A service rejection has no data object; its code reaches the caller as the exception.
    if (reply && reply->is_object() && reply->contains("c") && reply->at("c").is_number_integer() && reply->at("c") != 0)
        return;
    if (!ok())
        throw ApiFormatError(QStringLiteral("invalid V3 authentication response"));
}

QCoro::Task<Json> ClientAuthLifecycle::perform(QString action, Json params, qint64 generation)
{
    if (!isIdentityAction(action))
        throw ArgumentError(QStringLiteral("action"), QStringLiteral("unsupported identity action"));
    std::function<QCoro::Task<Json>()> run
        = [this, action, params, generation] { return performLocked(action, params, generation, false); };
    const Future<Json> queued = m_queue.run<Json>(std::move(run));
    co_return co_await queued;
}

void ClientAuthLifecycle::checkScope(const Scope& scope) const
{
    if (m_deps.airportId() != scope.airportId || m_deps.airportGeneration() != scope.airportGeneration
        || m_deps.sessions->generation() != scope.generation)
        throw SessionCacheStale();
}

QCoro::Task<Json> ClientAuthLifecycle::performLocked(QString action, Json params, qint64 generation, bool retriedAfterKeyRefresh)
{
    Scope scope;
    scope.action = action;
    scope.generation = generation;
    scope.airportId = m_deps.airportId();
    scope.airportGeneration = m_deps.airportGeneration();
    auto readDevice = m_deps.storage->read(QStringLiteral("device_id"));
    const std::optional<QString> device = co_await std::move(readDevice);
    scope.deviceId = device.value_or(QString());
    checkScope(scope);
    if (scope.deviceId.isEmpty() || !m_deps.trustedOrigin())
        throw ApiStateError(QStringLiteral("V3 identity scope unavailable"));

    if (action != kLogout) {
        const std::optional<QString> token = co_await m_deps.sessionToken();
        checkScope(scope);
        if (!token)
            co_await runOwedLogout(scope);
    }

    scope.params = sortedTopLevel(params);
    KeyManager::KeyAction settleAction = [this, scope](QByteArray key, QString keyId) { return settle(key, keyId, scope); };
    const Json settled = co_await m_deps.withKeyLock(std::move(settleAction));
    checkScope(scope);
    if (settled.contains("stored"))
        co_return settled.at("stored");

    const Json entry = settled.at("entry");
    const QString keyId = toQString(settled.at("key_id").get<std::string>());
    const auto idIt = entry.find("id");
    const auto createdIt = entry.find("created_at");
    if (idIt == entry.end() || !idIt->is_string() || createdIt == entry.end() || !createdIt->is_number_integer()
        || createdIt->get<qint64>() <= 0)
        throw ApiStateError(QStringLiteral("identity operation malformed"));
    const QString id = toQString(idIt->get<std::string>());
    const qint64 createdAt = createdIt->get<qint64>();

    Json body = Json::object();
    body["v"] = 2;
    body["a"] = action.toStdString();
    body["p"] = scope.params;
    body["s"] = entry.contains("session") ? entry.at("session") : Json();
    body["t"] = m_deps.clock->wallNowMs() / 1000;
    body["o"] = Json { { "id", id.toStdString() }, { "created_at", createdAt } };

    EncryptedHttpOptions options;
    options.keyId = text(entry, "key_id");
    options.expectedDeviceId = scope.deviceId;
    options.allowKeyRefreshRetry = false;
    putHeader(options.extraHeaders, QStringLiteral("idempotency-key"), id);
    putHeader(options.extraHeaders, QStringLiteral("x-client-operation-created-at"), QString::number(createdAt));
    options.onReplyText = [](const QString& replyText) { validateV3AuthResponse(replyText); };
    const QString route = action == kLogout ? QStringLiteral("/api/v3/client/query") : QStringLiteral("/api/v3/client/pre-auth/query");

    checkScope(scope);
    Json reply;
    std::optional<EncryptedHttpException> failure;
    std::exception_ptr failurePtr;
    try {
        auto sent = m_deps.post(body, route, generation, scope.airportId, std::move(options));
        reply = co_await std::move(sent);
    } catch (const EncryptedHttpException& e) {
        failure = e;
        failurePtr = std::current_exception();
    }
    if (failure) {
        if (failure->serviceCode() == 1001 && !retriedAfterKeyRefresh) {
            checkScope(scope);
            co_await removeEntryIfStill(scope, id);
            const bool refreshed = co_await m_deps.refreshKey();
            checkScope(scope);
            const std::optional<QString> installed = m_deps.installedKeyId();
            if (refreshed && installed && *installed != keyId)
                co_return co_await performLocked(action, params, generation, true);
            std::rethrow_exception(failurePtr);
        }
        if (isServiceRejection(*failure, { 2001, 2002, 4001, 4003, 4100 })) {
            checkScope(scope);
            co_await removeEntryIfStill(scope, id);
        }
        std::rethrow_exception(failurePtr);
    }

    checkScope(scope);
    Json data = reply.contains("d") && reply.at("d").is_object() ? reply.at("d") : Json::object();
    KeyManager::SessionCommit commit;
    commit.clearRefreshCredential = action == kLogout;
    commit.generation = generation;
    if (action != kLogout) {
        const auto s = data.find("s");
        const auto rc = data.find("refresh_credential");
        const bool tokenOk = s != data.end() && s->is_string() && !s->get_ref<const std::string&>().empty()
            && toQString(s->get<std::string>()).size() <= kMaxSessionTokenLength;
        const bool credentialOk = rc != data.end() && rc->is_string()
            && toQString(rc->get<std::string>()).startsWith(QLatin1String(KeyOperationWire::kRefreshCredentialPrefix))
            && toQString(rc->get<std::string>()).size() <= kMaxRefreshCredentialLength;
        if (!tokenOk || !credentialOk)
            throw ApiFormatError(QStringLiteral("incomplete V3 authentication credentials"));
        const Json user = AuthReplies::parseAuthUser(data.contains("u") ? data.at("u") : Json());
        commit.sessionToken = toQString(s->get<std::string>());
        commit.accountOwner = accountIdOf(user);
        commit.refreshCredential = toQString(rc->get<std::string>());
    }
    commit.expectedAirportId = scope.airportId;
    commit.expectedDeviceId = scope.deviceId;
    commit.expectedAirportGeneration = scope.airportGeneration;
    commit.expectedKeyId = keyId;
    commit.completedAuthOperation = id;
    commit.completedAuthData = data;
    co_await m_deps.commitSessionBundle(std::move(commit));

    checkScope(scope);
    co_await removeEntryIfStill(scope, id);
    checkScope(scope);
    co_return data;
}

QCoro::Task<void> ClientAuthLifecycle::runOwedLogout(Scope scope)
{
    const std::optional<Json> journal = co_await readJournal();
    checkScope(scope);
    const Json entries = IdentityJournalRules::authJournalEntries(journal);
    const std::string key = authJournalKey(scope.airportId, scope.deviceId).toStdString();
    const bool fromJournal = entries.contains(key);
    const std::optional<Json> owed = fromJournal ? std::optional<Json>(entries.at(key)) : m_pendingLogout;
    if (!owed || !owed->is_object() || !hasText(*owed, "action", kLogout) || !hasText(*owed, "airport", scope.airportId)
        || !hasText(*owed, "device", scope.deviceId))
        co_return;
    const std::optional<QString> owner = co_await m_deps.accountOwner();
    checkScope(scope);
    if (!hasText(*owed, "owner", owner.value_or(QString())))
        co_return;
    checkScope(scope);
    try {
        auto owedLogout = performLocked(kLogout, Json::object(), scope.generation, false);
        co_await std::move(owedLogout);
    } catch (const EncryptedHttpException& e) {
        if (!isServiceRejection(e, { 2001, 2002, 4100 }))
            throw;
    } catch (const SessionCacheStale&) {
        throw;
    } catch (...) {
        if (fromJournal)
            throw;
        m_pendingLogout.reset();
    }
}

QCoro::Task<Json> ClientAuthLifecycle::settle(QByteArray key, QString keyId, Scope scope)
{
    const bool logout = scope.action == kLogout;
    const std::optional<QString> ownerValue = co_await m_deps.accountOwner();
    const QString owner = ownerValue.value_or(QString());
    Json session;
    if (logout) {
        const std::optional<QString> token = co_await m_deps.sessionToken();
        if (token)
            session = token->toStdString();
    }
    if (logout && m_pendingLogout && hasText(*m_pendingLogout, "airport", scope.airportId)
        && hasText(*m_pendingLogout, "device", scope.deviceId)) {
        if (!hasText(*m_pendingLogout, "owner", owner))
            m_pendingLogout.reset();
        else if (session.is_null())
            session = m_pendingLogout->value("session", Json());
    }

    checkScope(scope);
    const std::optional<Json> journal = co_await readJournal();
    Json entries = IdentityJournalRules::authJournalEntries(journal);
    const std::string journalKey = authJournalKey(scope.airportId, scope.deviceId).toStdString();
    std::optional<Json> entry;
    if (entries.contains(journalKey)) {
        if (!entries.at(journalKey).is_object())
            throw ApiStateError(QStringLiteral("identity journal malformed"));
        entry = entries.at(journalKey);
    }
    auto readBundle = ScopedIdentityStorage::readEntry(kBundleSlot, scope.airportId, scope.deviceId, *m_deps.storage);
    const std::optional<Json> bundle = co_await std::move(readBundle);
    checkScope(scope);

    const auto fingerprintHolds = [&](const Json& e) {
        return hasText(e, "fingerprint", authRequestFingerprint(key, scope.action, scope.params, e.value("session", Json())));
    };

    // The action already reached the service and its result was committed.
    if (entry && bundle && hasText(*bundle, "airport", scope.airportId) && hasText(*bundle, "device", scope.deviceId)
        && hasText(*bundle, "completed_auth_operation", text(*entry, "id"))) {
        const Json done = *entry;
        entries.erase(journalKey);
        entry.reset();
        if (!co_await commitJournal(journal, entries))
            throw ApiStateError(QStringLiteral("identity storage changed during write"));
        const Json stored = bundle->value("completed_auth_data", Json());
        if (hasText(done, "action", scope.action) && hasText(done, "key_id", keyId) && fingerprintHolds(done) && stored.is_object()) {
            const bool sameSession
                = stored.contains("s") && bundle->contains("session_token") && stored.at("s") == bundle->at("session_token");
            if (logout || sameSession)
                co_return Json { { "stored", stored } };
        }
        co_return co_await settle(key, keyId, scope);
    }

    if (entry) {
        const bool ownerSame = hasText(*entry, "owner", owner);
        const bool actionSame = hasText(*entry, "action", scope.action);
        const bool keySame = hasText(*entry, "key_id", keyId);
        if (!ownerSame || !actionSame || !keySame || !fingerprintHolds(*entry)) {
            appLog(QStringLiteral("[ClientAuthLifecycle] dropping unresolved ") + text(*entry, "action")
                + QStringLiteral(" operation that no longer matches this request (owner=") + boolText(ownerSame)
                + QStringLiteral(" action=") + boolText(actionSame) + QStringLiteral(" key=") + boolText(keySame) + QStringLiteral(")"));
            entries.erase(journalKey);
            checkScope(scope);
            if (!co_await commitJournal(journal, entries))
                throw ApiStateError(QStringLiteral("identity storage changed during write"));
            co_return co_await settle(key, keyId, scope);
        }
    }

    if (logout && session.is_null() && !entry)
        co_return Json { { "stored", Json::object() } };

    if (!entry) {
        const Json made = makeEntry(scope, owner, keyId, key, session);
        entries[journalKey] = made;
        checkScope(scope);
        bool written = false;
        try {
            written = co_await commitJournal(journal, entries);
        } catch (...) {
            if (logout)
                m_pendingLogout = made;
            throw;
        }
        if (!written) {
            if (logout)
                m_pendingLogout = made;
            throw ApiStateError(QStringLiteral("identity storage changed during write"));
        }
        entry = made;
    }

    if (!hasText(*entry, "airport", scope.airportId) || !hasText(*entry, "device", scope.deviceId) || !hasText(*entry, "owner", owner)
        || !hasText(*entry, "action", scope.action) || !hasText(*entry, "key_id", keyId) || !fingerprintHolds(*entry))
        throw ApiStateError(QStringLiteral("an unresolved authentication operation requires its original account and input"));
    if (logout)
        m_pendingLogout.reset();
    co_return Json { { "key_id", keyId.toStdString() }, { "entry", *entry } };
}

Json ClientAuthLifecycle::makeEntry(
    const Scope& scope, const QString& owner, const QString& keyId, const QByteArray& key, const Json& session)
{
    Json entry = Json::object();
    entry["id"] = m_deps.newOperationId().toStdString();
    entry["created_at"] = m_deps.clock->wallNowMs() / 1000;
    entry["airport"] = scope.airportId.toStdString();
    entry["device"] = scope.deviceId.toStdString();
    entry["owner"] = owner.toStdString();
    entry["action"] = scope.action.toStdString();
    entry["key_id"] = keyId.toStdString();
    entry["session"] = session;
    entry["fingerprint"] = authRequestFingerprint(key, scope.action, scope.params, session).toStdString();
    return entry;
}

QCoro::Task<std::optional<Json>> ClientAuthLifecycle::readJournal()
{
    auto read = m_deps.storage->readIdentitySlot(kJournalSlot);
    co_return co_await std::move(read);
}

QCoro::Task<bool> ClientAuthLifecycle::commitJournal(std::optional<Json> expected, Json entries)
{
    auto commit = ScopedIdentityStorage::commitIdentitySlot(
        kJournalSlot, IdentityJournalRules::authJournalValue(entries), true, expected, *m_deps.storage);
    co_return co_await std::move(commit);
}

QCoro::Task<void> ClientAuthLifecycle::removeEntryIfStill(Scope scope, QString id)
{
    const std::string journalKey = authJournalKey(scope.airportId, scope.deviceId).toStdString();
    for (int attempt = 0; attempt < kJournalAttempts; ++attempt) {
        const std::optional<Json> journal = co_await readJournal();
        checkScope(scope);
        Json entries = IdentityJournalRules::authJournalEntries(journal);
        if (!entries.contains(journalKey) || !hasText(entries.at(journalKey), "id", id))
            co_return;
        entries.erase(journalKey);
        if (co_await commitJournal(journal, entries))
            co_return;
    }
    throw ApiStateError(QStringLiteral("identity storage changed during write"));
}
