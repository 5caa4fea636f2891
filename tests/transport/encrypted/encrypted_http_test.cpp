#include "app/api/api_errors.h"
#include "app/api/middleware_manager.h"
#include "app/api/request_scope.h"
#include "app/platform/crypto.h"
#include "app/storage/secure_storage_state_error.h"
#include "app/transport/encrypted_http.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/trace_id.h"
#include "app/transport/transport_state_error.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_key_manager.h"
#include "tests/support/fake_provider_core.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/fake_session_cache.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <deque>

namespace {

const QByteArray kHttpKey(32, 'K');
const QByteArray kNewKey(32, 'N');

struct Received {
    QString url;
    HttpHeaders headers;
    Json envelope;
    Json body; // opened
};

// Answers every post like the service: opens the envelope with the key it names and replies
// with what the handler gives (an inner object to seal, or a raw outer answer).
class EncryptedHttpTest : public VirtualTimeTest {
protected:
    struct Reply {
        int status = 200;
        std::optional<Json> inner; // sealed under the request's key
        std::optional<QString> raw; // sent as is
    };
    using Handler = std::function<Reply(const Received&)>;

    EncryptedHttpTest()
    {
        keys.key = kHttpKey;
        keys.currentKeyId = QStringLiteral("k1");
        storage.put(QStringLiteral("device_id"), QStringLiteral("dev-1"));
        core.initialized = true;
        EncryptedHttp::Dependencies deps;
        deps.keys = &keys;
        deps.storage = &storage;
        deps.middleware = &middleware;
        deps.core = &core;
        deps.scope = &scope;
        deps.post = [this](QString url, Json envelope, HttpHeaders headers, Duration) -> QCoro::Task<TetherResponse> {
            co_return answer(url, envelope, headers);
        };
        deps.requestBaseUrls = [] { return QStringList { QStringLiteral("https://api.test") }; };
        deps.replyHeaders = [this](const QMap<QString, QString>& headers) { handedHeaders.append(headers); };
        http = std::make_unique<EncryptedHttp>(deps);
    }

    TetherResponse answer(const QString& url, const Json& envelope, const HttpHeaders& headers)
    {
        QString keyId;
        for (const auto& h : headers)
            if (h.first == QLatin1String("X-Key-ID"))
                keyId = h.second;
        const QByteArray key = keyId == QLatin1String("k2") ? kNewKey : kHttpKey;
        Received r { url, headers, envelope, Json() };
        r.body = parseJson(EncryptedHttp::openResponseEnvelope(envelope, key).toUtf8()).value();
        received.push_back(r);
        Reply reply = handlers.empty() ? ok() : handlers.front()(r);
        if (!handlers.empty())
            handlers.pop_front();
        if (reply.raw)
            return TetherResponse { reply.status, *reply.raw, replyHeaders };
        Json sealed = EncryptedHttp::buildRequestEnvelope(*reply.inner, key);
        Json outer = Json { { "code", 0 } };
        for (auto it = sealed.begin(); it != sealed.end(); ++it)
            outer[it.key()] = it.value();
        // buildRequestEnvelope seals the compact JSON of the object; the reply carries that text.
        return TetherResponse { reply.status, compactJsonText(outer), replyHeaders };
    }

    static Reply ok(Json d = Json::object()) { return Reply { 200, Json { { "c", 0 }, { "m", "ok" }, { "d", d } }, std::nullopt }; }
    static Reply outer(int code, const char* message = "m")
    {
        return Reply { 200, std::nullopt, compactJsonText(Json { { "code", code }, { "message", message } }) };
    }

    Json body(const char* action = "user.info")
    {
        return Json { { "v", 2 }, { "a", action }, { "p", Json::object() }, { "s", "tok" }, { "t", 1 } };
    }
    QCoro::Task<Json> post(Json b, EncryptedHttp::Options options = {}, QString path = QStringLiteral("/api/v3/client/query"))
    {
        return http->postEncrypted(std::move(b), true, path, sessions.generation(), QStringLiteral("T1"), std::move(options));
    }
    template <typename T> T run(QCoro::Task<T> task) { return awaitVirtual(clock(), std::move(task)); }

    FakeKeyManager keys;
    FakeSecureStorage storage;
    FakeSessionCache sessions;
    FakeProviderCore core;
    MiddlewareManager middleware { &clock() };
    RequestScope scope { [] { return QStringLiteral("T1"); }, sessions };
    std::unique_ptr<EncryptedHttp> http;
    std::deque<Handler> handlers;
    std::vector<Received> received;
    QMap<QString, QString> replyHeaders;
    QList<QMap<QString, QString>> handedHeaders;
};

QString header(const Received& r, const char* name)
{
    for (const auto& h : r.headers)
        if (h.first == QLatin1String(name))
            return h.second;
    return QStringLiteral("<absent>");
}

TEST_F(EncryptedHttpTest, SealsTheBodyWithItsTraceAndItsHeaders)
{
    core.capabilityHeaders = { { QStringLiteral("X-Client-Operation-Receipt"), QStringLiteral("completed-v1") } };
    EncryptedHttp::Options options;
    options.traceId = QStringLiteral("trace-1");
    options.extraHeaders
        = { { QStringLiteral("X-Key-ID"), QStringLiteral("k1") }, { QStringLiteral("idempotency-key"), QStringLiteral("op") } };
    handlers = { [](const Received&) { return ok(Json { { "u", 1 } }); } };
    const Json inner = run(post(body(), options));
    EXPECT_EQ(inner["d"]["u"], 1);
    ASSERT_EQ(received.size(), 1u);
    const Received& r = received[0];
    EXPECT_EQ(r.url, QStringLiteral("https://api.test/api/v3/client/query"));
    QStringList names;
    for (const auto& h : r.headers)
        names.append(h.first);
    EXPECT_EQ(names,
        (QStringList { QStringLiteral("X-Device-ID"), QStringLiteral("X-Key-ID"), QStringLiteral("X-Airport-ID"),
            QStringLiteral("X-Client-Operation-Receipt"), QStringLiteral("idempotency-key") }));
    EXPECT_EQ(header(r, "X-Device-ID"), QStringLiteral("dev-1"));
    EXPECT_EQ(header(r, "X-Airport-ID"), QStringLiteral("T1"));
    EXPECT_EQ(r.body["trace_id"], "trace-1");
    EXPECT_EQ(r.body["a"], "user.info");
}

TEST_F(EncryptedHttpTest, CapabilityHeadersGoOnlyWithTheQueryRoutes)
{
    core.capabilityHeaders = { { QStringLiteral("X-Client-Entitlement-Generation"), QStringLiteral("1") } };
    run(post(body("client.telemetry.ingest"), {}, QStringLiteral("/api/v3/client/telemetry")));
    EXPECT_EQ(header(received.at(0), "X-Client-Entitlement-Generation"), QStringLiteral("<absent>"));
    run(post(body(), {}, QStringLiteral("/api/v3/client/pre-auth/query")));
    EXPECT_EQ(header(received.at(1), "X-Client-Entitlement-Generation"), QStringLiteral("1"));
}

TEST_F(EncryptedHttpTest, RefusesRoutesOutsideTheQueryRoutes)
{
    try {
        run(post(body(), {}, QStringLiteral("/api/v3/client/cs/image")));
        ADD_FAILURE();
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.name(), QStringLiteral("apiPath"));
        EXPECT_EQ(e.message(), QStringLiteral("unsupported query route"));
    }
    try {
        run(post(body(), {}, QStringLiteral("/api/v2/query")));
        ADD_FAILURE();
    } catch (const TransportStateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("legacy query disabled in required V3 mode"));
    }
    EXPECT_TRUE(received.empty());
}

TEST_F(EncryptedHttpTest, AnExpiredKeyIsRefreshedAndTheCallMadeOnceMore)
{
    keys.refreshSucceeds = true;
    keys.nextKey = kNewKey;
    keys.nextKeyId = QStringLiteral("k2");
    EncryptedHttp::Options options;
    options.traceId = QStringLiteral("trace-r");
    handlers = { [](const Received&) { return outer(1005, "expired"); }, [](const Received&) { return ok(); } };
    run(post(body(), options));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(keys.refreshes, 1);
    EXPECT_EQ(header(received[1], "X-Key-ID"), QStringLiteral("k2"));
    EXPECT_EQ(received[0].body["trace_id"], "trace-r");
    EXPECT_EQ(received[1].body["trace_id"], "trace-r");
    EXPECT_NE(received[0].envelope["iv"], received[1].envelope["iv"]);
    EXPECT_NE(received[0].envelope["signature"], received[1].envelope["signature"]);
}

TEST_F(EncryptedHttpTest, TheRetryAfterARefreshHappensOnlyOnce)
{
    keys.refreshSucceeds = true;
    handlers = { [](const Received&) { return outer(1001, "bad key"); }, [](const Received&) { return outer(1001, "still bad"); } };
    try {
        run(post(body()));
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.problem(), EncryptedHttpProblem::keyInvalid);
        EXPECT_EQ(e.serviceMessage(), QStringLiteral("still bad"));
        EXPECT_EQ(e.serviceCode(), 1001);
    }
    EXPECT_EQ(keys.refreshes, 1);
    EXPECT_EQ(received.size(), 2u);
}

TEST_F(EncryptedHttpTest, CallsMeetingABadKeyTogetherShareOneRefresh)
{
    keys.refreshHeld = true;
    keys.nextKey = kNewKey;
    keys.nextKeyId = QStringLiteral("k2");
    handlers = { [](const Received&) { return outer(1001); }, [](const Received&) { return outer(1001); },
        [](const Received&) {
            return ok(Json { { "n", 1 } });
        },
        [](const Received&) {
            return ok(Json { { "n", 2 } });
        } };
    Future<Json> first = toFuture(post(body()));
    Future<Json> second = toFuture(post(body()));
    advance(std::chrono::milliseconds(10));
    EXPECT_EQ(keys.refreshes, 1);
    keys.pendingRefresh.complete(true);
    ASSERT_TRUE(runUntilReady(clock(), first));
    ASSERT_TRUE(runUntilReady(clock(), second));
    EXPECT_FALSE(first.hasError());
    EXPECT_FALSE(second.hasError());
    EXPECT_EQ(keys.refreshes, 1);
    EXPECT_EQ(received.size(), 4u);
}

TEST_F(EncryptedHttpTest, ARefreshThatHangsReleasesItsWaitersAfter30s)
{
    keys.refreshHeld = true;
    handlers = { [](const Received&) { return outer(1001, "bad key"); } };
    Future<Json> call = toFuture(post(body()));
    advance(std::chrono::milliseconds(29999));
    EXPECT_FALSE(call.isReady());
    advance(std::chrono::milliseconds(2));
    ASSERT_TRUE(call.isReady());
    try {
        call.result();
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.serviceCode(), 1001);
    }
    EXPECT_EQ(received.size(), 1u);
    // The refresh the waiters were released from ends, so nothing waits past the test.
    keys.pendingRefresh.complete(false);
    advance(std::chrono::milliseconds(0));
}

TEST_F(EncryptedHttpTest, WithoutRefreshPermissionTheServiceMessageStandsUnchanged)
{
    EncryptedHttp::Options options;
    options.allowKeyRefreshRetry = false;
    handlers = { [](const Received&) { return outer(1005, "key expired"); } };
    try {
        run(post(body(), options));
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("key expired"));
    }
    EXPECT_EQ(keys.refreshes, 0);
}

TEST_F(EncryptedHttpTest, NonOkStatusesKeepSmallBodiesOnly)
{
    const QString big(70000, QLatin1Char('x'));
    const QString limit(65536, QLatin1Char('y'));
    handlers = { [&](const Received&) {
                    return Reply { 502, std::nullopt, big };
                },
        [&](const Received&) {
            return Reply { 502, std::nullopt, limit };
        } };
    try {
        run(post(body()));
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("HTTP 502, response body exceeds 64 KiB"));
        EXPECT_EQ(e.serviceCode(), 502);
        EXPECT_EQ(e.replyStatus(), 502);
        EXPECT_FALSE(e.replyBody().has_value());
    }
    try {
        run(post(body()));
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("HTTP 502"));
        EXPECT_EQ(e.replyBody().value_or(QString()).size(), 65536);
    }
}

TEST_F(EncryptedHttpTest, InnerCodesAreTheServicesStatements)
{
    const Json receipt = { { "state", "completed" }, { "id", "op-1" }, { "created_at", 10 } };
    handlers = { [](const Received&) {
                    return Reply { 200, Json { { "d", nullptr } }, std::nullopt };
                },
        [&](const Received&) {
            return Reply { 200, Json { { "c", 4201 }, { "m", "配额已满" }, { "operation_receipt", receipt } }, std::nullopt };
        } };
    try {
        run(post(body()));
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.serviceCode(), -1);
        EXPECT_EQ(e.problem(), EncryptedHttpProblem::requestFailed);
        EXPECT_EQ(e.message(), QStringLiteral("request failed"));
        EXPECT_TRUE(e.serverVerified());
    }
    try {
        run(post(body()));
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.serviceCode(), 4201);
        EXPECT_EQ(e.message(), QStringLiteral("配额已满"));
        ASSERT_TRUE(e.operationReceipt().has_value());
        EXPECT_TRUE(e.operationReceipt()->matches(QStringLiteral("op-1"), 10));
    }
}

TEST_F(EncryptedHttpTest, RepliesThatAreNoJsonObjectFail)
{
    for (const char* raw : { "<html></html>", "[1,2]", R"({"code":"0"})" }) {
        SCOPED_TRACE(raw);
        handlers = { [raw](const Received&) { return Reply { 200, std::nullopt, QString::fromUtf8(raw) }; } };
        EXPECT_THROW(run(post(body())), ApiFormatError);
    }
    // Nesting that no reply needs is refused before anything walks it.
    const QString deep = QString(100000, QLatin1Char('[')) + QString(100000, QLatin1Char(']'));
    handlers = { [deep](const Received&) { return Reply { 200, std::nullopt, deep }; } };
    EXPECT_THROW(run(post(body())), ApiFormatError);
}

TEST_F(EncryptedHttpTest, IdentityRequestsRefuseLargeReplies)
{
    EncryptedHttp::Options options;
    options.keyId = QStringLiteral("k1");
    const Json large = Json { { "blob", std::string(100000, 'z') } };
    handlers = { [&](const Received&) { return ok(large); }, [&](const Received&) { return ok(large); } };
    try {
        run(post(body(), options));
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("identity response exceeds size limit"));
        EXPECT_EQ(e.serviceCode(), 500);
        EXPECT_TRUE(e.integrityFailure());
    }
    // A journaled mutation (with "o") may answer more.
    Json withOperation = body("device.register");
    withOperation["o"] = Json { { "id", "x" }, { "created_at", 1 } };
    EXPECT_EQ(run(post(withOperation, options))["d"]["blob"].get<std::string>().size(), 100000u);
}

TEST_F(EncryptedHttpTest, TheOperationsAuthorityMustStillHold)
{
    EncryptedHttp::Options changedKey;
    changedKey.keyId = QStringLiteral("k0");
    EncryptedHttp::Options changedDevice;
    changedDevice.expectedDeviceId = QStringLiteral("dev-0");
    EncryptedHttp::Options badKey;
    badKey.authorityKey = QByteArray(16, 'k');
    const std::pair<EncryptedHttp::Options, const char*> cases[] = { { changedKey, "identity operation key changed" },
        { changedDevice, "identity operation device changed" }, { badKey, "invalid persisted client authority key" } };
    for (const auto& [options, message] : cases) {
        SCOPED_TRACE(message);
        try {
            run(post(body(), options));
            ADD_FAILURE();
        } catch (const TransportStateError& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(message));
        }
    }
    EXPECT_TRUE(received.empty());
}

TEST_F(EncryptedHttpTest, ALogoutWhileTheReplyIsOnItsWayDropsIt)
{
    EncryptedHttp::Options options;
    options.traceId = QStringLiteral("trace-logout");
    handlers = { [this](const Received&) {
        sessions.invalidate();
        return ok();
    } };
    try {
        run(post(body("auth.login"), options));
        ADD_FAILURE();
    } catch (const RequestScopeChanged& e) {
        EXPECT_EQ(traceIdOf(e), QStringLiteral("trace-logout"));
    }
    EXPECT_FALSE(middleware.affinityUrl().has_value());
    EXPECT_TRUE(handedHeaders.isEmpty());
}

// The entry-pool version hint rides on the reply's headers; they are handed on whatever the
// outer answer, once the request's scope still holds.
TEST_F(EncryptedHttpTest, EveryReplysHeadersAreHandedOn)
{
    replyHeaders = { { QStringLiteral("X-Tarn-Entry-Pool-Version"), QStringLiteral("v7") } };
    handlers = { [](const Received&) { return ok(); }, [](const Received&) { return outer(4001); } };
    run(post(body()));
    EXPECT_THROW(run(post(body())), EncryptedHttpException);
    EXPECT_EQ(handedHeaders, (QList<QMap<QString, QString>> { replyHeaders, replyHeaders }));
}

TEST_F(EncryptedHttpTest, ASignInThatPassedEveryCheckPinsItsNode)
{
    run(post(body("auth.login")));
    EXPECT_EQ(middleware.affinityUrl(), QStringLiteral("https://api.test"));
    EXPECT_EQ(middleware.currentUrl(), QStringLiteral("https://api.test"));
}

TEST_F(EncryptedHttpTest, LargeRepliesAreDecodedAndCheckedOnAWorker)
{
    EncryptedHttp::Options options;
    options.decodeOffMainThread = true;
    QThread* checkedOn = nullptr;
    options.onReplyText = [&checkedOn](const QString& text) {
        checkedOn = QThread::currentThread();
        EXPECT_TRUE(text.contains(QStringLiteral("abc")));
    };
    handlers = { [](const Received&) { return ok(Json { { "raw", "abc" } }); } };
    EXPECT_EQ(run(post(body("user.sub"), options))["d"]["raw"], "abc");
    ASSERT_NE(checkedOn, nullptr);
    EXPECT_NE(checkedOn, QCoreApplication::instance()->thread());
}

// The caller sees a 200 reply's length as it came, and may refuse it before any of it is read.
TEST_F(EncryptedHttpTest, AReplyRefusedByItsLengthIsNeverOpened)
{
    EncryptedHttp::Options options;
    std::optional<qint64> seen;
    bool opened = false;
    options.onRawReplySize = [&seen](qint64 raw) {
        seen = raw;
        throw std::length_error("too long");
    };
    options.onReplyText = [&opened](const QString&) { opened = true; };
    handlers = { [](const Received&) { return ok(Json { { "raw", "abc" } }); } };
    EXPECT_THROW(run(post(body("user.sub"), options)), std::length_error);
    ASSERT_TRUE(seen);
    EXPECT_GT(*seen, 100);
    EXPECT_FALSE(opened);
}

TEST_F(EncryptedHttpTest, InitializationWaitsForStorageAndTheKey)
{
    storage.failReady = true;
    Future<void> first = http->initialize(true);
    ASSERT_TRUE(runUntilReady(clock(), first));
    EXPECT_THROW(first.result(), SecureStorageStateError);
    EXPECT_FALSE(http->isInitialized());
    storage.failReady = false;
    Future<void> second = http->initialize(true);
    ASSERT_TRUE(runUntilReady(clock(), second));
    second.result();
    EXPECT_TRUE(http->isInitialized());
    EXPECT_TRUE(keys.lastFast);
}

TEST_F(EncryptedHttpTest, EveryFailureCarriesTheTraceIdentifier)
{
    handlers = { [](const Received&) { return outer(4002, "off"); } };
    EncryptedHttp::Options options;
    options.traceId = QStringLiteral("trace-x");
    try {
        run(post(body(), options));
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(traceIdOf(e), QStringLiteral("trace-x"));
        EXPECT_EQ(e.message(), QStringLiteral("Service disabled: off"));
    }
    // Without a caller's identifier the call makes a UUID version 4.
    handlers = { [](const Received&) { return outer(4002, "off"); } };
    try {
        run(post(body()));
    } catch (const EncryptedHttpException& e) {
        const QString id = traceIdOf(e).value_or(QString());
        ASSERT_EQ(id.size(), 36);
        EXPECT_EQ(id.at(14), QLatin1Char('4'));
        EXPECT_EQ(received.back().body["trace_id"], id.toStdString());
    }
}

} // namespace
