#include "app/api/api_errors.h"
#include "app/transport/api_transport_config.h"
#include "app/transport/api_transport_config_service.h"
#include "app/transport/api_transport_errors.h"
#include "app/transport/core_api_transport.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_provider_core.h"
#include "tests/support/fake_secure_storage.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

const QString kTenant = QStringLiteral("AIRPORT_3B71E9D04A62");
const std::string kKeyB64 = QByteArray(32, 'P').toBase64().toStdString();
const std::string kEntryKey = QByteArray(32, 'E').toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();

Json entry(const char* address = "edge.velmora.test", int port = 443)
{
    return Json { { "address", address }, { "port", port }, { "server_name", "api.velmora.test" }, { "public_key", kEntryKey },
        { "short_id", "0123abcd" }, { "fingerprint", "chrome" } };
}

Json payload(qint64 revision = 1, bool enabled = true)
{
    Json p = Json::object();
    p["schema"] = "api-transport@1";
    p["scope"] = kTenant.toStdString();
    p["revision"] = revision;
    p["expires_at"] = 1900000000;
    p["enabled"] = enabled;
    p["origins"] = Json::array({ "https://api.velmora.test" });
    p["entries"] = Json::array({ entry() });
    p["platforms"] = Json::array({ "windows", "linux" });
    return p;
}

Json signedDocument(const Json& p, const char* signature = "good")
{
    return Json { { "payload", compactJsonStd(p) }, { "signature", QByteArray(signature).toBase64().toStdString() } };
}

QString parseError(const Json& p)
{
    try {
        ApiTransportConfig::parse(compactJsonText(p), kTenant);
        return QString();
    } catch (const ApiFormatError& e) {
        return e.message();
    }
}

TEST(ApiTransportConfigParse, RefusalsNameWhatBrokeTheRule)
{
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* error; // empty: parses
    };
    const std::vector<Case> cases = {
        { "as built", [](Json&) {}, "" },
        { "disabled without entries",
            [](Json& p) {
                p["enabled"] = false;
                p["entries"] = Json::array();
            },
            "" },
        { "enabled without entries", [](Json& p) { p["entries"] = Json::array(); }, "empty_enabled_config" },
        { "enabled without platforms", [](Json& p) { p["platforms"] = Json::array(); }, "empty_enabled_config" },
        { "other schema", [](Json& p) { p["schema"] = "api-transport@2"; }, "config_identity" },
        { "other scope", [](Json& p) { p["scope"] = "AIRPORT_OTHER"; }, "config_identity" },
        { "revision 0", [](Json& p) { p["revision"] = 0; }, "config_identity" },
        { "enabled as text", [](Json& p) { p["enabled"] = "true"; }, "config_identity" },
        { "origin with a path", [](Json& p) { p["origins"] = Json::array({ "https://api.velmora.test/v1" }); }, "origin" },
        { "origin over http", [](Json& p) { p["origins"] = Json::array({ "http://api.velmora.test" }); }, "origin" },
        { "origin with user", [](Json& p) { p["origins"] = Json::array({ "https://u@api.velmora.test" }); }, "origin" },
        { "17 origins", [](Json& p) { p["origins"] = Json(std::vector<std::string>(17, "https://a.test")); }, "origins" },
        { "9 entries", [](Json& p) { p["entries"] = Json(std::vector<Json>(9, entry())); }, "entries" },
        { "entry not an object", [](Json& p) { p["entries"] = Json::array({ 1 }); }, "entry" },
        { "address with a blank", [](Json& p) { p["entries"][0]["address"] = "edge velmora"; }, "address" },
        { "server name with a colon", [](Json& p) { p["entries"][0]["server_name"] = "api:443"; }, "sni" },
        { "public key of 31 bytes",
            [](Json& p) {
                p["entries"][0]["public_key"]
                    = QByteArray(31, 'E').toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
            },
            "public_key" },
        { "odd short id", [](Json& p) { p["entries"][0]["short_id"] = "abc"; }, "short_id" },
        { "short id not hex", [](Json& p) { p["entries"][0]["short_id"] = "zz"; }, "short_id" },
        { "port 0", [](Json& p) { p["entries"][0]["port"] = 0; }, "port" },
        { "port 65536", [](Json& p) { p["entries"][0]["port"] = 65536; }, "port" },
        { "fingerprint too long", [](Json& p) { p["entries"][0]["fingerprint"] = std::string(33, 'f'); }, "fingerprint" },
        { "platform not text", [](Json& p) { p["platforms"] = Json::array({ 1 }); }, "platform" },
        { "oversized", [](Json& p) { p["padding"] = std::string(65536, ' '); }, "config_size" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json p = payload();
        c.change(p);
        EXPECT_EQ(parseError(p), QString::fromUtf8(c.error));
    }
}

TEST(ApiTransportConfigParse, HintsFallbackAndOrigins)
{
    Json p = payload();
    p["origins"] = Json::array({ "https://api.velmora.test/", "https://api.velmora.test:443", "https://alt.velmora.test:8443" });
    p["address_hints"] = Json::array({ Json { { "hosts", { "edge.velmora.test" } }, { "ips", { "203.0.113.7", "[::1]", 5 } } },
        Json { { "hosts", { "Edge.velmora.test" } }, { "ips", { "198.51.100.1" } } } });
    ApiTransportConfig c = ApiTransportConfig::parse(compactJsonText(p), kTenant);
    EXPECT_EQ(c.origins,
        (QStringList { QStringLiteral("https://api.velmora.test"), QStringLiteral("https://api.velmora.test"),
            QStringLiteral("https://alt.velmora.test:8443") }));
    // The hint with an upper-case host is skipped as a whole; bracketed and non-text items do not count.
    EXPECT_EQ(c.addressHints.value(QStringLiteral("edge.velmora.test")), QStringList { QStringLiteral("203.0.113.7") });
    EXPECT_TRUE(c.httpsFallback);
    p["https_fallback"] = nullptr;
    EXPECT_TRUE(ApiTransportConfig::parse(compactJsonText(p), kTenant).httpsFallback);
    p["https_fallback"] = false;
    EXPECT_FALSE(ApiTransportConfig::parse(compactJsonText(p), kTenant).httpsFallback);
    const QStringList keys = [&] {
        QStringList k;
        for (auto it = c.entries[0].begin(); it != c.entries[0].end(); ++it)
            k.append(toQString(it.key()));
        return k;
    }();
    EXPECT_EQ(keys,
        (QStringList { QStringLiteral("address"), QStringLiteral("port"), QStringLiteral("server_name"), QStringLiteral("public_key"),
            QStringLiteral("short_id"), QStringLiteral("fingerprint") }));
}

TEST(ApiTransportEntryShare, BudgetSplitsSoLaterEntriesKeepTime)
{
    using namespace std::chrono;
    EXPECT_EQ(ApiTransportConfigService::entryShare(seconds(10), 1, seconds(10)), seconds(5));
    EXPECT_EQ(ApiTransportConfigService::entryShare(seconds(4), 4, seconds(4)), milliseconds(2200));
    // A small budget gives no floor and never more than what is left after the reserve.
    EXPECT_EQ(ApiTransportConfigService::entryShare(seconds(1), 2, seconds(1)), milliseconds(400));
    EXPECT_EQ(ApiTransportConfigService::entryShare(milliseconds(2400), 1, seconds(4)), milliseconds(2200));
}

// A direct-fetch client answering from a script.
class ScriptedClient final : public HttpRequestClient {
public:
    ScriptedClient(int status, QByteArray body, bool fails = false)
        : m_status(status)
        , m_body(std::move(body))
        , m_fails(fails)
    {
    }
    void setTimeLimit(Duration) override { }
    QCoro::Task<HttpResponseHead> get(QUrl, QMap<QString, QString>) override
    {
        if (m_fails)
            throw SocketError(QStringLiteral("refused"));
        co_return HttpResponseHead { m_status, {}, m_body.size() };
    }
    QCoro::Task<std::optional<QByteArray>> readBody(qint64 maxBytes) override
    {
        if (m_body.size() > maxBytes)
            co_return std::nullopt;
        co_return QByteArray(m_body);
    }
    void close() override { m_closed = true; }
    bool isClosed() const override { return m_closed; }

private:
    int m_status;
    QByteArray m_body;
    bool m_fails;
    bool m_closed = false;
};

class ApiTransportConfigServiceTest : public VirtualTimeTest {
protected:
    void make(const Json& builtInDocument)
    {
        ApiTransportConfigService::Dependencies deps;
        deps.tenant = kTenant;
        deps.builtInDocument = compactJson(Json { { "public_key", kKeyB64 }, { "document", builtInDocument } }).toBase64();
        deps.storage = &storage;
        deps.coreVerify = [this](QByteArray key, QString, QByteArray signature) -> QCoro::Task<bool> {
            ++verifications;
            co_return key == QByteArray(32, 'P') && signature == "good";
        };
        deps.coreRequest = [this](Json request, QByteArray body) -> QCoro::Task<std::optional<CoreTransportResult>> {
            coreRequests.push_back(request);
            coreRequestTimes.push_back(clock().monotonicNow());
            coreBodies.push_back(body);
            if (coreAnswers.empty())
                co_return std::nullopt;
            std::optional<CoreTransportResult> a = coreAnswers.front();
            coreAnswers.pop_front();
            co_return a;
        };
        deps.resolve = [this](QString host) -> QCoro::Task<QStringList> {
            resolved.append(host);
            if (hangingResolve)
                co_await heldResolve.future();
            co_return QStringList(resolveAnswer);
        };
        deps.forgetHost = [this](const QString& host) { forgotten.append(host); };
        deps.directClient = [this]() -> std::shared_ptr<HttpRequestClient> {
            ++directFetches;
            if (directAnswers.empty())
                return std::make_shared<ScriptedClient>(0, QByteArray(), true);
            auto client = directAnswers.front();
            directAnswers.pop_front();
            return client;
        };
        deps.random = [this] { return randomValue; };
        service = std::make_unique<ApiTransportConfigService>(deps);
        run(service->ensureLoaded());
    }
    template <typename T> T run(Future<T> f)
    {
        EXPECT_TRUE(runUntilReady(clock(), f));
        if constexpr (std::is_void_v<T>)
            f.result();
        else
            return f.result();
    }
    static CoreTransportResult response(int status, const QByteArray& body)
    {
        return CoreTransportResult {
            Json { { "response", { { "status", status }, { "headers", { { "X-Answer", "core" } } }, { "body", true } } } }, body
        };
    }
    static CoreTransportResult coreError(const Json& error) { return CoreTransportResult { Json { { "error", error } }, QByteArray() }; }
    std::optional<CoreTransportResponse> send(const QString& url, HttpHeaders headers = {})
    {
        ApiTransportConfigService::SendRequest r;
        r.url = QUrl(url);
        r.method = QStringLiteral("POST");
        r.allowRefresh = false;
        r.overallTimeout = std::chrono::seconds(20);
        r.entryBudget = std::chrono::seconds(10);
        r.body = "{}";
        r.headers = headers;
        return run(toFuture(service->sendViaCore(r)));
    }

    FakeSecureStorage storage;
    std::unique_ptr<ApiTransportConfigService> service;
    int verifications = 0;
    std::vector<Json> coreRequests;
    std::vector<Duration> coreRequestTimes;
    std::vector<QByteArray> coreBodies;
    std::deque<std::optional<CoreTransportResult>> coreAnswers;
    QStringList resolved;
    QStringList resolveAnswer { QStringLiteral("127.0.0.1") };
    bool hangingResolve = false;
    Completer<void> heldResolve;
    QStringList forgotten;
    int directFetches = 0;
    std::deque<std::shared_ptr<HttpRequestClient>> directAnswers;
    double randomValue = 0;
};

TEST_F(ApiTransportConfigServiceTest, TheBuiltInDocumentIsVerifiedAndInstalled)
{
    make(signedDocument(payload()));
    ASSERT_TRUE(service->currentConfig().has_value());
    EXPECT_EQ(service->currentRevision(), 1);
    EXPECT_EQ(service->fallbackOrigins(), QStringList { QStringLiteral("https://api.velmora.test") });
    EXPECT_EQ(service->changeCounter(), 1);
}

TEST_F(ApiTransportConfigServiceTest, ADocumentTheCoreDoesNotConfirmIsNeverInstalled)
{
    make(signedDocument(payload(), "forged"));
    EXPECT_FALSE(service->currentConfig().has_value());
    EXPECT_EQ(verifications, 1);
}

TEST_F(ApiTransportConfigServiceTest, ANewerCachedCopyWinsAnOlderOneIsIgnored)
{
    storage.put(QStringLiteral("api_transport_AIRPORT_3B71E9D04A62"), compactJsonText(signedDocument(payload(3))));
    make(signedDocument(payload(2)));
    EXPECT_EQ(service->currentRevision(), 3);
    EXPECT_EQ(service->fallbackOrigins(), QStringList { QStringLiteral("https://api.velmora.test") });

    storage.put(QStringLiteral("api_transport_AIRPORT_3B71E9D04A62"), compactJsonText(signedDocument(payload(1))));
    make(signedDocument(payload(2)));
    EXPECT_EQ(service->currentRevision(), 2);
}

TEST_F(ApiTransportConfigServiceTest, RevisionRules)
{
    make(signedDocument(payload(2)));
    int changes = 0;
    QObject::connect(service.get(), &ApiTransportConfigService::changed, service.get(), [&](int) { ++changes; });
    // The same revision and text: accepted and cached, no change to tell.
    EXPECT_TRUE(run(toFuture(service->verifyAndInstall(signedDocument(payload(2)), true))));
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(storage.contains(QStringLiteral("api_transport_AIRPORT_3B71E9D04A62")));
    // The same revision with another text, or an older one: refused.
    Json other = payload(2);
    other["platforms"] = Json::array({ "windows" });
    EXPECT_FALSE(run(toFuture(service->verifyAndInstall(signedDocument(other), true))));
    EXPECT_FALSE(run(toFuture(service->verifyAndInstall(signedDocument(payload(1)), true))));
    // An expired document is not adopted from the service.
    Json expired = payload(5);
    expired["expires_at"] = clock().wallNowMs() / 1000;
    EXPECT_FALSE(run(toFuture(service->verifyAndInstall(signedDocument(expired), true))));
    EXPECT_TRUE(run(toFuture(service->verifyAndInstall(signedDocument(payload(4)), true))));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(service->currentRevision(), 4);
}

TEST_F(ApiTransportConfigServiceTest, ACoveredRequestGoesThroughTheCore)
{
    make(signedDocument(payload()));
    coreAnswers = { response(200, "answer") };
    const auto r = send(QStringLiteral("https://api.velmora.test/api/v3/client/query"), { { QStringLiteral("X-Airport-ID"), kTenant } });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->statusCode, 200);
    EXPECT_EQ(r->body, "answer");
    EXPECT_EQ(r->headers.value(QStringLiteral("X-Answer")), QStringLiteral("core"));
    ASSERT_EQ(coreRequests.size(), 1u);
    const Json& c = coreRequests[0];
    QStringList keys;
    for (auto it = c.begin(); it != c.end(); ++it)
        keys.append(toQString(it.key()));
    EXPECT_EQ(keys,
        (QStringList { QStringLiteral("profile"), QStringLiteral("addresses"), QStringLiteral("authority"), QStringLiteral("scope"),
            QStringLiteral("method"), QStringLiteral("path"), QStringLiteral("headers"), QStringLiteral("timeout_ms"),
            QStringLiteral("connect_timeout_ms"), QStringLiteral("deadline_unix_ms"), QStringLiteral("max_response_bytes") }));
    EXPECT_EQ(c["addresses"], Json::array({ "127.0.0.1:443" }));
    EXPECT_EQ(c["authority"], "api.velmora.test");
    EXPECT_EQ(c["max_response_bytes"], 16777216);
    EXPECT_EQ(c["deadline_unix_ms"], clock().wallNowMs() + 20000);
    EXPECT_EQ(coreBodies[0], "{}");
}

TEST_F(ApiTransportConfigServiceTest, RequestsTheDocumentDoesNotCoverStayOnHttps)
{
    Json p = payload();
    p["https_fallback"] = false;
    make(signedDocument(p));
    EXPECT_FALSE(send(
        QStringLiteral("https://api.velmora.test/api/v3/client/query"), { { QStringLiteral("x-airport-id"), QStringLiteral("OTHER") } }));
    EXPECT_FALSE(send(QStringLiteral("https://other.velmora.test/api/v3/client/query")));
    EXPECT_FALSE(send(QStringLiteral("https://api.velmora.test/api/v2/query")));
    EXPECT_FALSE(send(QStringLiteral("https://api.velmora.test/api/v3/client/query#f")));
    EXPECT_TRUE(coreRequests.empty());
}

TEST_F(ApiTransportConfigServiceTest, CleanFailuresMoveOnAndEndInTheFallbackRule)
{
    Json p = payload();
    p["entries"] = Json::array({ entry("a.velmora.test"), entry("b.velmora.test") });
    p["https_fallback"] = false;
    make(signedDocument(p));
    coreAnswers = { coreError({ { "code", "unreachable" }, { "may_have_sent", false } }),
        coreError({ { "code", "unreachable" }, { "may_have_sent", false } }) };
    try {
        send(QStringLiteral("https://api.velmora.test/api/v3/client/query"));
        ADD_FAILURE();
    } catch (const ApiTransportUnavailableException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("REALITY API unavailable; HTTPS fallback disabled"));
    }
    EXPECT_EQ(coreRequests.size(), 2u);
    EXPECT_EQ(forgotten, (QStringList { QStringLiteral("a.velmora.test"), QStringLiteral("b.velmora.test") }));
}

TEST_F(ApiTransportConfigServiceTest, AnUncertainOutcomeIsNeverRetried)
{
    Json p = payload();
    p["entries"] = Json::array({ entry("a.velmora.test"), entry("b.velmora.test") });
    make(signedDocument(p));
    coreAnswers = { coreError({ { "code", "send_failed" } }) };
    EXPECT_THROW(send(QStringLiteral("https://api.velmora.test/api/v3/client/query")), ApiRealityRequestUncertain);
    EXPECT_EQ(coreRequests.size(), 1u);
    coreAnswers = { coreError({ { "code", "send_failed" }, { "may_have_sent", true } }) };
    EXPECT_THROW(send(QStringLiteral("https://api.velmora.test/api/v3/client/query")), ApiRealityRequestUncertain);
}

TEST_F(ApiTransportConfigServiceTest, TheEntryThatLastCarriedARequestIsTriedFirst)
{
    Json p = payload();
    p["entries"] = Json::array({ entry("a.velmora.test"), entry("b.velmora.test") });
    make(signedDocument(p));
    coreAnswers = { coreError({ { "may_have_sent", false } }), response(200, "via b"), response(200, "via b again") };
    send(QStringLiteral("https://api.velmora.test/api/v3/client/query"));
    send(QStringLiteral("https://api.velmora.test/api/v3/client/query"));
    ASSERT_EQ(resolved.size(), 3);
    EXPECT_EQ(
        resolved, (QStringList { QStringLiteral("a.velmora.test"), QStringLiteral("b.velmora.test"), QStringLiteral("b.velmora.test") }));
}

TEST_F(ApiTransportConfigServiceTest, WithHintsTheLookupGetsHalfTheShare)
{
    Json p = payload();
    p["address_hints"] = Json::array({ Json { { "hosts", { "edge.velmora.test" } }, { "ips", { "203.0.113.7" } } } });
    make(signedDocument(p));
    hangingResolve = true;
    coreAnswers = { response(200, "ok") };
    const Duration started = clock().monotonicNow();
    send(QStringLiteral("https://api.velmora.test/api/v3/client/query"));
    ASSERT_EQ(coreRequestTimes.size(), 1u);
    // One entry, entry budget 10 s: share 5 s, lookup limited to 2.5 s.
    EXPECT_EQ(coreRequestTimes[0] - started, std::chrono::milliseconds(2500));
    EXPECT_EQ(coreRequests[0]["addresses"], Json::array({ "203.0.113.7:443" }));
    EXPECT_EQ(coreRequests[0]["connect_timeout_ms"], 2500);
    // The lookup the send stopped waiting for ends, so nothing waits past the test.
    heldResolve.complete();
    advance(std::chrono::milliseconds(0));
}

TEST_F(ApiTransportConfigServiceTest, RefreshBacksOffAfterFailures)
{
    make(signedDocument(payload()));
    const int expected[] = { 30, 60, 120, 240, 240, 240 };
    for (int seconds : expected) {
        SCOPED_TRACE(seconds);
        const Duration before = clock().monotonicNow();
        run(toFuture(service->refresh()));
        EXPECT_EQ(*service->nextRefreshAt() - before, std::chrono::seconds(seconds));
        advance(std::chrono::seconds(seconds));
    }
    EXPECT_EQ(service->failureCount(), 4);
    randomValue = 0.999;
    advance(std::chrono::seconds(1));
    const Duration before = clock().monotonicNow();
    run(toFuture(service->refresh()));
    // 240 s and up to half as much again, never above 300 s.
    EXPECT_EQ(*service->nextRefreshAt() - before, std::chrono::seconds(300));
}

TEST_F(ApiTransportConfigServiceTest, RefreshAdoptsTheServicesDocumentOverHttps)
{
    make(signedDocument(payload(1)));
    directAnswers = { std::make_shared<ScriptedClient>(200, compactJson(signedDocument(payload(2)))) };
    run(toFuture(service->refresh()));
    EXPECT_EQ(service->currentRevision(), 2);
    EXPECT_EQ(directFetches, 1);
    EXPECT_EQ(*service->nextRefreshAt() - clock().monotonicNow(), std::chrono::hours(6));
    // The core was asked first, for the document path.
    ASSERT_FALSE(coreRequests.empty());
    EXPECT_EQ(coreRequests[0]["path"], "/api/v3/client/transport-config/AIRPORT_3B71E9D04A62.json");
    EXPECT_EQ(coreRequests[0]["max_response_bytes"], 100000);
    // Not due again for six hours.
    run(toFuture(service->refresh()));
    EXPECT_EQ(directFetches, 1);
}

TEST_F(ApiTransportConfigServiceTest, ARequestToTheDocumentsOriginStartsADueRefresh)
{
    make(signedDocument(payload(1)));
    directAnswers = { std::make_shared<ScriptedClient>(200, compactJson(signedDocument(payload(2)))) };
    ApiTransportConfigService::SendRequest r;
    r.url = QUrl(QStringLiteral("https://api.velmora.test/api/v3/client/query"));
    r.method = QStringLiteral("POST");
    run(toFuture(service->sendViaCore(r)));
    EXPECT_EQ(directFetches, 1);
    EXPECT_EQ(service->currentRevision(), 2);
}

TEST_F(ApiTransportConfigServiceTest, AnOversizedDocumentIsNotRead)
{
    make(signedDocument(payload(1)));
    directAnswers = { std::make_shared<ScriptedClient>(200, QByteArray(100001, ' ')) };
    run(toFuture(service->refresh()));
    EXPECT_EQ(service->currentRevision(), 1);
    EXPECT_EQ(service->failureCount(), 1);
}

TEST(CoreApiTransportBodies, AnUploadOver16MiBNeverReachesTheCore)
{
    FakeProviderCore core;
    CoreApiTransport transport(core);
    Future<std::optional<CoreTransportResult>> r = toFuture(transport.request(Json::object(), QByteArray(16777217, 'b')));
    ASSERT_TRUE(r.isReady());
    ASSERT_TRUE(r.result().has_value());
    EXPECT_EQ(r.result()->result["error"]["code"], "body_limit");
    EXPECT_EQ(r.result()->result["error"]["may_have_sent"], false);
    EXPECT_FALSE(core.initialized);
}

TEST(CoreApiTransportBodies, ResponseBodiesAreBoundedAndDecoded)
{
    const QString ok = QStringLiteral(R"({"response":{"status":200,"headers":{},"body_base64":"aGk="}})");
    EXPECT_EQ(CoreApiTransport::readResult(ok).body, "hi");
    EXPECT_THROW(
        CoreApiTransport::readResult(QStringLiteral(R"({"response":{"status":200,"headers":{},"body_base64":7}})")), ApiFormatError);
    EXPECT_THROW(
        CoreApiTransport::readResult(QStringLiteral(R"({"response":{"status":200,"headers":{},"body_base64":"%%%"}})")), ApiFormatError);
}

} // namespace
