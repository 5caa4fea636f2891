// The key manager over an in-memory secure store and a scripted key service: registration,
// reuse, refresh with its proof, replay of a journalled operation after a lost reply, the
// rejections that end it, and the commit of a sign-in into the key bundle.

#include "app/api/scoped_identity_storage.h"
#include "app/api/session_cache_access.h"
#include "app/api/session_cache_stale.h"
#include "app/identity/identity_errors.h"
#include "app/identity/key_manager.h"
#include "app/identity/key_operation_errors.h"
#include "app/identity/key_operation_wire.h"
#include "app/platform/crypto.h"
#include "app/runtime/app_error.h"
#include "app/runtime/virtual_clock.h"
#include "app/storage/session_cache.h"
#include "app/transport/tether_network_exception.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/fake_session_cache.h"
#include "tests/support/rsa_oaep_encrypt.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

const QString kKeyManagerTestTenant = QStringLiteral("AIRPORT_3B71E9D04A62");
const QString kKeyManagerTestDevice = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kOrigin = QStringLiteral("https://api.velmora.test");
const QString kCredential = QStringLiteral("vrc_0123456789abcdef");

struct Sent {
    QString url;
    Json body;
    HttpHeaders headers;
    QString header(const char* name) const
    {
        for (const auto& [key, value] : headers)
            if (key == QLatin1String(name))
                return value;
        return QString();
    }
};

// What the service answers to one request: a reply object, a status, or a transport failure.
struct Answer {
    enum class Kind { issue, code, status, network } kind = Kind::issue;
    qint64 code = 0;
    int status = 200;
    QString keyId = QStringLiteral("k-1");
};

QCoro::Task<void> nothingMore()
{
    co_return;
}

class KeyManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock.setWallTime(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC));
        storage.put(QStringLiteral("device_id"), kKeyManagerTestDevice);
        makeManager();
    }

    void makeManager() { keys = std::make_unique<KeyManager>(dependencies(&sessions)); }
    KeyManager::Dependencies dependencies(SessionCacheAccess* sessionCache)
    {
        KeyManager::Dependencies deps;
        deps.storage = &storage;
        deps.sessions = sessionCache;
        deps.airportId = [] { return kKeyManagerTestTenant; };
        deps.airportGeneration = [this] { return airportGeneration; };
        deps.trustedOrigin = [this] { return origin; };
        deps.installSalt = [this] { return salt; };
        deps.clock = &clock;
        deps.post = [this](QString url, Json body, HttpHeaders headers, Duration) { return serve(url, body, headers); };
        deps.needsProvisionalSettle = [this] { return settlePending; };
        deps.settleDeviceId = [this] {
            ++settles;
            if (settleClears)
                settlePending = false;
            return nothingMore();
        };
        return deps;
    }

    QCoro::Task<TetherResponse> serve(QString url, Json body, HttpHeaders headers)
    {
        sent.push_back({ url, body, headers });
        const Answer a = answers.empty() ? Answer {} : answers.front();
        if (!answers.empty())
            answers.pop_front();
        TetherResponse r;
        r.statusCode = a.status;
        switch (a.kind) {
        case Answer::Kind::network:
            throw TetherNetworkException(url, QStringLiteral("POST"), SocketError(QStringLiteral("connection refused")), true);
        case Answer::Kind::status:
            r.body = QStringLiteral("busy");
            co_return r;
        case Answer::Kind::code:
            r.body = toQString(Json { { "code", a.code }, { "message", "refused" } }.dump());
            co_return r;
        case Answer::Kind::issue:
            break;
        }
        const QString publicKey = toQString(body["public_key"].get<std::string>());
        issuedKey = QByteArray(32, char(0x40 + sent.size()));
        Json data = { { "key_id", a.keyId.toStdString() }, { "algorithm", "AES-256-GCM" }, { "expires_at", nowSeconds() + 3600 },
            { "encrypted_key", oaepEncryptToSpki(publicKey, issuedKey)->toBase64().toStdString() } };
        if (url.endsWith(QLatin1String("/register")))
            data["encrypted_refresh_credential"] = oaepEncryptToSpki(publicKey, kCredential.toUtf8())->toBase64().toStdString();
        r.body = toQString(Json { { "code", 0 }, { "data", data } }.dump());
        co_return r;
    }

    qint64 nowSeconds() const { return clock.wallNowMs() / 1000; }
    template <typename T> T run(QCoro::Task<T> task) { return awaitTaskReal(std::move(task), 60000); }
    std::optional<Json> bundle() { return run(keys->readSessionBundle()); }
    std::optional<Json> pendingEntry()
    {
        return run(ScopedIdentityStorage::readEntry(
            QStringLiteral("security_client_identity_pending_operation"), kKeyManagerTestTenant, kKeyManagerTestDevice, storage));
    }
    template <typename T> QString failureOf(QCoro::Task<T> task)
    {
        try {
            run(std::move(task));
        } catch (const AppError& error) {
            return error.message();
        }
        return QStringLiteral("no failure");
    }

    VirtualClock clock;
    FakeSecureStorage storage;
    FakeSessionCache sessions;
    qint64 airportGeneration = 1;
    std::optional<QString> origin = kOrigin;
    std::optional<QByteArray> salt = QByteArray(32, '\x11');
    std::unique_ptr<KeyManager> keys;
    std::deque<Answer> answers;
    std::vector<Sent> sent;
    QByteArray issuedKey;
    bool settlePending = false; // a provisional device identifier waits to be settled
    bool settleClears = false; // ... and resolving the device identifier settles it
    int settles = 0;
};

TEST_F(KeyManagerTest, AFirstKeyIsRegisteredStoredAndThenReusedWithoutARequest)
{
    const QByteArray key = run(keys->getKey());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(key, issuedKey);
    EXPECT_EQ(key.size(), 32);
    const Sent& r = sent[0];
    EXPECT_EQ(r.url, QStringLiteral("https://api.velmora.test/api/v3/client/key/register"));
    EXPECT_EQ(r.header("X-Airport-ID"), kKeyManagerTestTenant);
    EXPECT_EQ(r.header("X-Device-ID"), kKeyManagerTestDevice);
    EXPECT_EQ(r.header("x-client-operation-created-at"), QString::number(nowSeconds()));
    EXPECT_EQ(r.header("idempotency-key").size(), 36);
    EXPECT_EQ(r.body["device_id"], kKeyManagerTestDevice.toStdString());
    EXPECT_EQ(r.body["client_version"], "1.2.40");
    EXPECT_EQ(r.body["timestamp"], nowSeconds());
    EXPECT_FALSE(r.body.contains("signature"));

    const std::optional<Json> stored = bundle();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)["aes_key"], key.toBase64().toStdString());
    EXPECT_EQ((*stored)["aes_hash"], Crypto::hex(Crypto::sha256(key)).toStdString());
    EXPECT_EQ((*stored)["key_info"]["key_id"], "k-1");
    EXPECT_EQ((*stored)["key_info"]["source"], "remote");
    EXPECT_EQ((*stored)["refresh_credential"], kCredential.toStdString());
    EXPECT_EQ((*stored)["completed_operation"], r.header("idempotency-key").toStdString());
    EXPECT_TRUE((*stored)["session_token"].is_null());
    EXPECT_FALSE(pendingEntry().has_value()) << "the settled operation leaves the journal";
    ASSERT_TRUE(keys->keyInfo().has_value());
    EXPECT_EQ(keys->keyInfo()->keyId, QStringLiteral("k-1"));
    // The cached key stays the same however often it is asked for.
    EXPECT_EQ(run(keys->getKey()), key);
    EXPECT_EQ(run(keys->getKey()), key);
    EXPECT_EQ(sent.size(), 1u);

    // A new manager (a restart) reads the bundle and sends nothing.
    makeManager();
    EXPECT_EQ(run(keys->getKey()), key);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(KeyManagerTest, ARefreshSignsWithTheCurrentKeyAndReplacesTheBundle)
{
    const QByteArray first = run(keys->getKey());
    const QString hash = Crypto::hex(Crypto::sha256(first));
    answers.push_back({ Answer::Kind::issue, 0, 200, QStringLiteral("k-2") });
    EXPECT_TRUE(run(keys->refreshKey()));
    ASSERT_EQ(sent.size(), 2u);
    const Sent& r = sent[1];
    EXPECT_TRUE(r.url.endsWith(QLatin1String("/api/v3/client/key/refresh")));
    EXPECT_EQ(r.body["current_key_id"], "k-1");
    const auto transcript = KeyOperationWire::refreshTranscript(
        { kKeyManagerTestTenant, kKeyManagerTestDevice, QStringLiteral("k-1"), toQString(r.body["public_key"].get<std::string>()),
            r.header("idempotency-key"), r.header("x-client-operation-created-at").toLongLong(), r.body["timestamp"].get<qint64>() });
    ASSERT_TRUE(transcript.has_value());
    const QByteArray mac = Crypto::hmacSha256(QByteArray("k-1") + hash.toLatin1(), *transcript);
    EXPECT_EQ(r.body["signature"], Crypto::hex(mac).toStdString());
    EXPECT_EQ(run(keys->getKey()), issuedKey);
    EXPECT_EQ((*bundle())["key_info"]["key_id"], "k-2");
    EXPECT_EQ((*bundle())["refresh_credential"], kCredential.toStdString()) << "a refresh keeps the credential";
}

TEST_F(KeyManagerTest, ALostReplyIsSentAgainAsTheSameOperationWithANewTimestamp)
{
    answers.push_back({ Answer::Kind::network });
    EXPECT_TRUE(failureOf(keys->getKey()).startsWith(QStringLiteral("V3 key operation network failure: ")));
    ASSERT_TRUE(pendingEntry().has_value()) << "the operation stays journalled";
    EXPECT_FALSE(bundle().has_value());
    clock.advance(std::chrono::seconds(5));
    const QByteArray key = run(keys->getKey());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("idempotency-key"), sent[0].header("idempotency-key"));
    EXPECT_EQ(sent[1].header("x-client-operation-created-at"), sent[0].header("x-client-operation-created-at"));
    EXPECT_EQ(sent[1].body["public_key"], sent[0].body["public_key"]);
    EXPECT_EQ(sent[1].body["timestamp"].get<qint64>(), sent[0].body["timestamp"].get<qint64>() + 5);
    EXPECT_EQ(key, issuedKey);
    EXPECT_FALSE(pendingEntry().has_value());
}

TEST_F(KeyManagerTest, RejectionsEndTheOperationOnlyWhenTheyAreFinal)
{
    struct Case {
        Answer answer;
        bool journalled;
        const char* failure;
    };
    const Case cases[] = {
        { { Answer::Kind::code, 4003 }, false, "V3 key operation rejected (code=4003)" },
        { { Answer::Kind::code, 4102 }, false, "V3 key operation rejected (code=4102)" },
        { { Answer::Kind::code, 4002 }, true, "V3 key operation rejected (code=4002)" },
        { { Answer::Kind::code, 4290, 400 }, true, "V3 key operation network failure" },
        { { Answer::Kind::code, 5000 }, true, "V3 key operation network failure" },
        { { Answer::Kind::status, 0, 502 }, true, "V3 key operation network failure" },
        { { Answer::Kind::status, 0, 200 }, true, "invalid V3 key response" },
    };
    for (const Case& c : cases) {
        run(storage.remove(QStringLiteral("security_client_identity_pending_operation")));
        answers = { c.answer };
        const QString failure = failureOf(keys->getKey());
        EXPECT_TRUE(failure.startsWith(QLatin1String(c.failure))) << failure.toStdString();
        EXPECT_EQ(pendingEntry().has_value(), c.journalled) << c.failure;
        EXPECT_FALSE(bundle().has_value());
    }
}

TEST_F(KeyManagerTest, ARefreshWhoseProofIsRejectedRegistersOnce)
{
    const QByteArray first = run(keys->getKey());
    answers = { { Answer::Kind::code, 1001 }, { Answer::Kind::issue, 0, 200, QStringLiteral("k-9") } };
    EXPECT_TRUE(run(keys->refreshKey()));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[1].url.endsWith(QLatin1String("/refresh")));
    EXPECT_TRUE(sent[2].url.endsWith(QLatin1String("/register")));
    EXPECT_EQ((*bundle())["key_info"]["key_id"], "k-9");

    // A register refused with 1001 is not tried again; the stored bundle stays.
    answers = { { Answer::Kind::code, 1001 }, { Answer::Kind::code, 1001 } };
    EXPECT_FALSE(run(keys->refreshKey()));
    EXPECT_EQ(sent.size(), 5u);
    EXPECT_EQ((*bundle())["key_info"]["key_id"], "k-9");
}

TEST_F(KeyManagerTest, TheTokenOfARunningTokenLoginTravelsInTheRegistrationOnly)
{
    run(keys->getKey(QStringLiteral("qr-token-1")));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body.value("qr_token", ""), "qr-token-1");
    EXPECT_FALSE(sent[0].body.contains("refresh_credential"));

    // The key expired: the refresh carries no token; its 1001 fallback registers with the
    // token in place of the stored refresh credential.
    clock.advance(std::chrono::hours(2));
    answers = { { Answer::Kind::code, 1001 }, { Answer::Kind::issue, 0, 200, QStringLiteral("k-9") } };
    run(keys->getKey(QStringLiteral("qr-token-2")));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[1].url.endsWith(QLatin1String("/refresh")));
    EXPECT_FALSE(sent[1].body.contains("qr_token"));
    EXPECT_TRUE(sent[2].url.endsWith(QLatin1String("/register")));
    EXPECT_EQ(sent[2].body.value("qr_token", ""), "qr-token-2");
    EXPECT_FALSE(sent[2].body.contains("refresh_credential"));

    // Without a token a registration hands the stored credential back.
    clock.advance(std::chrono::hours(2));
    answers = { { Answer::Kind::code, 1001 }, { Answer::Kind::issue, 0, 200, QStringLiteral("k-10") } };
    run(keys->getKey());
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_FALSE(sent[4].body.contains("qr_token"));
    EXPECT_EQ(sent[4].body.value("refresh_credential", ""), kCredential.toStdString());
}

TEST_F(KeyManagerTest, CallersOfTheKeyWaitForTheOneRunning)
{
    Future<QByteArray> a = toFuture(keys->getKey());
    Future<QByteArray> b = toFuture(keys->getKey());
    EXPECT_EQ(awaitFuture(a, 60000), awaitFuture(b, 60000));
    EXPECT_EQ(sent.size(), 1u) << "the second caller found the first one's bundle";
}

TEST_F(KeyManagerTest, WithoutTheBootstrapOrTheSaltNothingIsSent)
{
    origin.reset();
    EXPECT_EQ(failureOf(keys->getKey()), QStringLiteral("V3 bootstrap unavailable"));
    origin = kOrigin;
    salt.reset();
    makeManager();
    EXPECT_TRUE(failureOf(keys->getKey()).contains(QLatin1String("integrity sub-key unavailable")));
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(pendingEntry().has_value()) << "no blob is written under a missing key";
}

TEST_F(KeyManagerTest, ASignInIsCommittedIntoTheBundleAndClearedAgain)
{
    run(keys->getKey());
    KeyManager::SessionCommit commit;
    commit.generation = sessions.currentGeneration;
    commit.sessionToken = QStringLiteral("st-1");
    commit.accountOwner = QStringLiteral("owner-1");
    commit.expectedKeyId = QStringLiteral("k-1");
    run(keys->commitSessionBundle(commit));
    EXPECT_EQ(run(keys->sessionToken()), QStringLiteral("st-1"));
    EXPECT_EQ(run(keys->accountOwner()), QStringLiteral("owner-1"));
    EXPECT_FALSE(keys->keyInfo().has_value()) << "a commit drops the cached key";

    KeyManager::SessionCommit stale = commit;
    stale.generation = sessions.currentGeneration - 1;
    EXPECT_EQ(failureOf(keys->commitSessionBundle(stale)), SessionCacheStale().message());
    KeyManager::SessionCommit superseded = commit;
    superseded.expectedKeyId = QStringLiteral("k-0");
    EXPECT_EQ(failureOf(keys->commitSessionBundle(superseded)), QStringLiteral("authentication response key was superseded"));

    KeyManager::SessionCommit clear;
    clear.generation = sessions.currentGeneration;
    clear.clearRefreshCredential = true;
    run(keys->commitSessionBundle(clear));
    EXPECT_EQ(run(keys->sessionToken()), std::nullopt);
    EXPECT_EQ(run(keys->accountOwner()), QStringLiteral("owner-1"));
    EXPECT_TRUE((*bundle())["refresh_credential"].is_null());
    // The signed-in key is still the one of the bundle.
    EXPECT_EQ(run(keys->getKey()), issuedKey);
}

TEST_F(KeyManagerTest, ACommitWhoseSessionEndsWhileItWritesPutsTheOldBundleBack)
{
    run(keys->getKey());
    const Json before = *bundle();
    KeyManager::SessionCommit commit;
    commit.generation = sessions.currentGeneration;
    commit.sessionToken = QStringLiteral("st-1");
    commit.accountOwner = QStringLiteral("owner-1");
    // A logout lands while the new bundle is being written.
    bool loggedOut = false;
    storage.beforeCompare = [this, &loggedOut] {
        if (!loggedOut)
            sessions.invalidate();
        loggedOut = true;
    };
    EXPECT_EQ(failureOf(keys->commitSessionBundle(commit)), SessionCacheStale().message());
    storage.beforeCompare = nullptr;
    EXPECT_TRUE(loggedOut);
    EXPECT_EQ(*bundle(), before);
}

TEST_F(KeyManagerTest, BundleWritesQueueBehindTheSessionCachesOtherGuardedRuns)
{
    SessionCache cache;
    std::unique_ptr<SessionCacheAccess> access = SessionCacheAccess::forwardingTo(cache);
    KeyManager manager(dependencies(access.get()));

    // Another guarded run of the cache holds its write open.
    Completer<void> release;
    Future<void> other = cache.guardedRun<int>(
        cache.generation(), [] { return Future<int>::ready(0); }, [](const int& v) { return v; },
        [release](const int&) { return release.future(); });
    Future<QByteArray> key = toFuture(manager.getKey());
    for (int i = 0; i < 50 && sent.empty(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(sent.size(), 1u) << "the registration itself is not held back";
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(key.isReady());
    EXPECT_FALSE(bundle().has_value()) << "the bundle waits for the earlier guarded run";
    release.complete();
    EXPECT_EQ(awaitFuture(key), issuedKey);
    awaitFuture(other);
    EXPECT_TRUE(bundle().has_value());
}

TEST_F(KeyManagerTest, ASignInWaitsForAJournalledKeyOperation)
{
    run(keys->getKey());
    answers.push_back({ Answer::Kind::network });
    EXPECT_FALSE(run(keys->refreshKey()));
    ASSERT_TRUE(pendingEntry().has_value());
    KeyManager::SessionCommit commit;
    commit.generation = sessions.currentGeneration;
    commit.sessionToken = QStringLiteral("st-1");
    commit.accountOwner = QStringLiteral("owner-1");
    EXPECT_EQ(failureOf(keys->commitSessionBundle(commit)), QStringLiteral("key operation must settle before authentication"));
    EXPECT_EQ(run(keys->sessionToken()), std::nullopt);
}

TEST_F(KeyManagerTest, AMalformedJournalEntryIsRemovedAndReadAsNone)
{
    run(ScopedIdentityStorage::write(
        QStringLiteral("security_client_identity_pending_operation"), kKeyManagerTestTenant, kKeyManagerTestDevice,
        [](const std::optional<Json>&) {
            return std::optional<Json>(Json { { "airport_id", kKeyManagerTestTenant.toStdString() },
                { "device_id", kKeyManagerTestDevice.toStdString() }, { "kind", "rotate" } });
        },
        storage));
    ClientIdentityScope scope { kKeyManagerTestTenant, kKeyManagerTestDevice, QString(), sessions.currentGeneration, airportGeneration };
    EXPECT_FALSE(run(keys->readPendingOperation(scope)).has_value());
    EXPECT_FALSE(pendingEntry().has_value());
    EXPECT_TRUE(storage.notes.contains(QStringLiteral("repair[security_client_identity_pending_operation]=malformed_operation")));
    EXPECT_EQ(
        storage.journalLines, QStringList { QStringLiteral("security_client_identity_pending_operation repair malformed_operation") });
    ASSERT_EQ(storage.diagnostics.size(), 1);
    EXPECT_EQ(storage.diagnostics[0].first, QStringLiteral("identity_quarantined"));
    EXPECT_EQ(storage.diagnostics[0].second,
        (Json { { "slot", "security_client_identity_pending_operation" }, { "reason", "malformed_operation" } }));
}

TEST_F(KeyManagerTest, ARegistrationWaitsForAProvisionalDeviceIdentifierToSettle)
{
    settlePending = true;
    try {
        run(keys->getKey());
        ADD_FAILURE() << "registered";
    } catch (const WaivedIdentityPendingError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("secure waived identity pending"));
    }
    EXPECT_EQ(settles, 1) << "the device identifier is resolved first";
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(pendingEntry().has_value()) << "nothing journalled";

    // Once resolving settles it, the registration goes out; a refresh is never held back.
    settleClears = true;
    run(keys->getKey());
    EXPECT_EQ(sent.size(), 1u);
    settlePending = true;
    settleClears = false;
    answers.push_back({ Answer::Kind::issue, 0, 200, QStringLiteral("k-2") });
    EXPECT_TRUE(run(keys->refreshKey()));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].url.endsWith(QLatin1String("/key/refresh")));
}

TEST_F(KeyManagerTest, TheAuthJournalGateClearsAStaleEntryAndMovesAMalformedJournalAside)
{
    const QString slot = QStringLiteral("security_client_identity_auth_operations");
    // The journal's own form: each entry under the hex SHA-256 of the compact [tenant, device].
    const auto hashOf = [](const QString& tenant, const QString& device) {
        return Crypto::hex(Crypto::sha256(QStringLiteral("[\"%1\",\"%2\"]").arg(tenant, device).toUtf8())).toStdString();
    };
    const std::string scopeKey = hashOf(kKeyManagerTestTenant, kKeyManagerTestDevice);
    const std::string other = hashOf(QStringLiteral("A"), QStringLiteral("D"));
    auto entryFor = [](const char* keyId) {
        return Json { { "id", "auth-op-1" }, { "key_id", keyId }, { "airport", kKeyManagerTestTenant.toStdString() },
            { "device", kKeyManagerTestDevice.toStdString() }, { "action", "auth.login" } };
    };
    run(keys->getKey());
    const Json otherEntry = Json { { "id", "x" }, { "key_id", "k-9" }, { "airport", "A" }, { "device", "D" } };

    // Made under the current, unexpired key: the rotation waits for it.
    storage.putJson(slot, Json { { scopeKey, entryFor("k-1") } });
    EXPECT_FALSE(run(keys->refreshKey()));
    EXPECT_EQ(sent.size(), 1u);
    ASSERT_TRUE(storage.storedJson(slot));

    // Made under another key: the entry goes, other scopes' entries stay in the same form, the
    // rotation runs, and nothing is quarantined.
    storage.putJson(slot, Json { { scopeKey, entryFor("k-0") }, { other, otherEntry } });
    answers.push_back({ Answer::Kind::issue, 0, 200, QStringLiteral("k-2") });
    EXPECT_TRUE(run(keys->refreshKey()));
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(storage.storedJson(slot), (Json { { other, otherEntry } }));
    EXPECT_TRUE(storage.quarantinedSlots.isEmpty());

    // The wrapped form earlier builds wrote reads the same; the rewrite is in the journal's form,
    // and the last entry gone removes the slot.
    storage.putJson(slot, Json { { "storage_version", 2 }, { "entries", { { scopeKey, entryFor("k-0") } } } });
    answers.push_back({ Answer::Kind::issue, 0, 200, QStringLiteral("k-3") });
    EXPECT_TRUE(run(keys->refreshKey()));
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_FALSE(storage.contains(slot));
    EXPECT_TRUE(storage.quarantinedSlots.isEmpty());

    // Not an object: the store's own read moves the journal aside and the rotation goes on.
    storage.putJson(slot, Json { { scopeKey, "garbage" } });
    answers.push_back({ Answer::Kind::issue, 0, 200, QStringLiteral("k-4") });
    EXPECT_TRUE(run(keys->refreshKey()));
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_FALSE(storage.contains(slot));
    ASSERT_EQ(storage.quarantinedSlots.size(), 1);
    EXPECT_EQ(storage.quarantinedSlots[0], std::make_pair(slot, QStringLiteral("malformed_entry")));

    // A store that let such a journal through: the gate moves it into its quarantine record itself.
    storage.checksJournals = false;
    storage.putJson(slot, Json { { scopeKey, "garbage" } });
    const std::optional<QString> raw = storage.raw(slot);
    answers.push_back({ Answer::Kind::issue, 0, 200, QStringLiteral("k-5") });
    EXPECT_TRUE(run(keys->refreshKey()));
    EXPECT_EQ(sent.size(), 5u);
    EXPECT_FALSE(storage.contains(slot));
    ASSERT_EQ(storage.quarantinedSlots.size(), 2);
    EXPECT_EQ(storage.quarantinedSlots[1], std::make_pair(slot, QStringLiteral("malformed_entry")));
    const std::optional<Json> record
        = parseJson(storage.prefs().getString(QStringLiteral("identity_quarantine_v1_") + slot).value_or(QString()).toUtf8());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value("raw", ""), raw->toStdString());

    // A move that leaves the journal in place fails the rotation, which sends nothing.
    storage.failSlotQuarantine = true;
    storage.putJson(slot, Json { { scopeKey, 7 } });
    clock.advance(std::chrono::hours(2)); // the key expired: getKey must rotate
    EXPECT_EQ(failureOf(keys->getKey()), QStringLiteral("identity storage commit failed"));
    EXPECT_EQ(sent.size(), 5u);
    EXPECT_TRUE(storage.contains(slot));
}

TEST_F(KeyManagerTest, ARegistrationJournalledBeforeTheSignInIsDroppedAndTheBundleKept)
{
    answers.push_back({ Answer::Kind::network });
    EXPECT_NE(failureOf(keys->getKey()), QStringLiteral("no failure"));
    const std::optional<Json> journalled = pendingEntry();
    ASSERT_TRUE(journalled);
    ASSERT_EQ(journalled->value("account_owner", "?"), "");
    const QByteArray first = run(keys->getKey()); // the replay settles it
    KeyManager::SessionCommit commit;
    commit.generation = sessions.currentGeneration;
    commit.sessionToken = QStringLiteral("st-1");
    commit.accountOwner = QStringLiteral("owner-1");
    run(keys->commitSessionBundle(commit));
    answers.push_back({ Answer::Kind::issue, 0, 200, QStringLiteral("k-2") });
    ASSERT_TRUE(run(keys->refreshKey()));
    const QByteArray current = run(keys->getKey());
    const size_t before = sent.size();

    // The old registration comes back (a restored journal): it is dropped, nothing is sent.
    const Json entry = *journalled;
    run(ScopedIdentityStorage::write(
        QStringLiteral("security_client_identity_pending_operation"), kKeyManagerTestTenant, kKeyManagerTestDevice,
        [entry](const std::optional<Json>&) { return std::optional<Json>(entry); }, storage));
    EXPECT_EQ(run(keys->getKey()), current);
    EXPECT_NE(current, first);
    EXPECT_EQ(sent.size(), before);
    EXPECT_FALSE(pendingEntry().has_value());
    EXPECT_TRUE(storage.notes.contains(QStringLiteral("stale_register_dropped")));
    ASSERT_EQ(storage.diagnostics.size(), 1);
    EXPECT_EQ(storage.diagnostics[0], std::make_pair(QStringLiteral("stale_register_dropped"), Json::object()));
}

TEST_F(KeyManagerTest, ATamperedBundleIsRefused)
{
    run(keys->getKey());
    Json tampered = *bundle();
    tampered["aes_hash"] = std::string(64, '0');
    run(ScopedIdentityStorage::write(
        QStringLiteral("security_client_identity_key_bundle"), kKeyManagerTestTenant, kKeyManagerTestDevice,
        [tampered](const std::optional<Json>&) { return std::optional<Json>(tampered); }, storage));
    EXPECT_EQ(failureOf(keys->getKey()), QStringLiteral("invalid client key bundle"));
    EXPECT_EQ(sent.size(), 1u);
}

} // namespace
