#include "app/core/kiln_provider_core_access.h"
#include "app/transport/api_transport_config_service.h"
#include "app/transport/core_api_transport.h"
#include "app/transport/developer_configuration.h"
#include "app/transport/platform_http_client.h"
#include "app/transport/secure_socket_context_provider.h"
#include "app/transport/socket_connector.h"
#include "app/transport/tether_client.h"
#include "tests/core/core_test_support.h"
#include "tests/support/await_task.h"
#include "tests/support/dev_service_process.h"
#include "tests/support/fake_provider_core.h"
#include "tests/support/fake_secure_storage.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

const QString kTenant = QStringLiteral("AIRPORT_3B71E9D04A62");

QByteArray fileText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
}

// devservice signs its transport document with its own key; the development core verifies it
// and carries requests over the entry it names (TLS to the loopback service).
class CoreTransportDevcoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        service = new DevServiceProcess(QStringLiteral(DEVSERVICE_BINARY), { QStringLiteral("--transport-enabled") });
        if (service->started()) {
            service->exportDeveloperConfiguration();
            qputenv("ZYNCORE_API_CA_FILE", service->caFile().toUtf8());
        }
    }
    static void TearDownTestSuite()
    {
        delete service;
        service = nullptr;
        qunsetenv("ZYNCORE_API_CA_FILE");
    }

    void SetUp() override
    {
        ASSERT_TRUE(service->started()) << "devservice did not start";
        core.initialized = true;
        core.path = QStringLiteral(ZYNCORE_PATH);
    }

    std::unique_ptr<ApiTransportConfigService> makeService()
    {
        ApiTransportConfigService::Dependencies deps;
        deps.tenant = kTenant;
        deps.builtInDocument = fileText(service->stateFile(QStringLiteral("transport_builtin.b64")));
        deps.storage = &storage;
        deps.coreRequest = [this](Json request, QByteArray body) -> QCoro::Task<std::optional<CoreTransportResult>> {
            ++coreCalls;
            corePaths.append(toQString(request.value("path", std::string())));
            co_return co_await transport.request(std::move(request), std::move(body));
        };
        deps.coreVerify = [this](QByteArray key, QString payload, QByteArray signature) {
            return transport.verify(std::move(key), std::move(payload), std::move(signature));
        };
        deps.resolve = [](QString) -> QCoro::Task<QStringList> { co_return QStringList { QStringLiteral("127.0.0.1") }; };
        deps.forgetHost = [](const QString&) {};
        deps.directClient = [] { return std::make_shared<PlatformHttpClient>(); };
        deps.random = [] { return 0.5; };
        return std::make_unique<ApiTransportConfigService>(deps);
    }

    // The key, payload and signature of the service's built-in transport document.
    struct SignedDocument {
        QByteArray key;
        QString payload;
        QByteArray signature;
    };
    static SignedDocument builtInDocument()
    {
        const Json builtIn
            = parseJson(QByteArray::fromBase64(fileText(service->stateFile(QStringLiteral("transport_builtin.b64"))))).value();
        return { QByteArray::fromBase64(QByteArray::fromStdString(builtIn["public_key"].get<std::string>())),
            toQString(builtIn["document"]["payload"].get<std::string>()),
            QByteArray::fromBase64(QByteArray::fromStdString(builtIn["document"]["signature"].get<std::string>())) };
    }

    static DevServiceProcess* service;
    FakeProviderCore core;
    FakeSecureStorage storage;
    CoreApiTransport transport { core };
    int coreCalls = 0;
    QStringList corePaths;
};

DevServiceProcess* CoreTransportDevcoreTest::service = nullptr;

TEST_F(CoreTransportDevcoreTest, TheCoreVerifiesTheServicesSignature)
{
    const auto [key, payload, signature] = builtInDocument();
    EXPECT_TRUE(awaitTaskReal(transport.verify(key, payload, signature)));
    EXPECT_FALSE(awaitTaskReal(transport.verify(key, payload + QLatin1Char(' '), signature)));
    QByteArray otherKey = key;
    otherKey[0] = char(otherKey[0] ^ 1);
    EXPECT_FALSE(awaitTaskReal(transport.verify(otherKey, payload, signature)));
}

// The process's way to the core: the bindings loaded from the program folder, reached through
// the service API client's forward, which finds the library they opened.
TEST_F(CoreTransportDevcoreTest, TheForwardToTheLoadedBindingsReachesTheCore)
{
    CoreInstall install;
    const std::unique_ptr<KilnFfiBindings> bindings
        = install.bindings({ CoreInstall::digestOf(install.install(QStringLiteral(ZYNCORE_PATH))) });
    const std::unique_ptr<ProviderCoreAccess> forward = std::make_unique<KilnProviderCoreAccess>(*bindings);
    EXPECT_FALSE(forward->isInitialized());
    EXPECT_FALSE(forward->hasExport(QStringLiteral("zyn_provider_v3_validate_response_v1")));
    // The transport loads the bindings on its first call.
    CoreApiTransport viaBindings(*forward);
    const auto [key, payload, signature] = builtInDocument();
    EXPECT_TRUE(awaitTaskReal(viaBindings.verify(key, payload, signature)));
    EXPECT_FALSE(awaitTaskReal(viaBindings.verify(key, payload + QLatin1Char(' '), signature)));
    ASSERT_TRUE(forward->isInitialized());
    EXPECT_EQ(forward->libraryPath(), bindings->libraryPath());
    for (const char* name : { "zyn_provider_v3_select_v2", "zyn_provider_v3_select_mutation_v1", "zyn_provider_v3_validate_response_v1" })
        EXPECT_TRUE(forward->hasExport(QString::fromLatin1(name))) << name;
    EXPECT_FALSE(forward->hasExport(QStringLiteral("zyn_no_such_export")));
    // The core's validator judges: each argument reaches it in its place.
    auto verdict = [&forward](bool fallback, int status, const char* body) {
        const Json v = forward->validateResponse(QStringLiteral("invite.info"), fallback, status, QString::fromLatin1(body));
        return v.value("decision", std::string()) + " " + v.value("reason_code", std::string());
    };
    EXPECT_EQ(verdict(false, 200, "[]"), "reject provider_v3_response_not_object");
    EXPECT_EQ(verdict(false, 200, R"({"v":2,"c":0,"m":"","d":{}})").rfind("accept ", 0), 0u);
    EXPECT_EQ(verdict(true, 503, "{}"), "fallback_v2 provider_v3_http_status_503");
    EXPECT_EQ(verdict(false, 503, "{}"), "reject provider_v3_http_status_503");
}

TEST_F(CoreTransportDevcoreTest, ACoveredRequestTravelsThroughTheCore)
{
    auto config = makeService();
    awaitFuture(config->ensureLoaded());
    ASSERT_TRUE(config->currentConfig().has_value());
    ASSERT_TRUE(config->currentConfig()->enabled);
    ApiTransportConfigService::SendRequest request;
    request.url = QUrl(service->apiOrigin() + QStringLiteral("/api/v3/client/bootstrap"));
    request.method = QStringLiteral("GET");
    request.allowRefresh = false;
    request.headers = { { QStringLiteral("X-Airport-ID"), kTenant } };
    const std::optional<CoreTransportResponse> response = awaitTaskReal(config->sendViaCore(request));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->statusCode, 200);
    const std::optional<Json> body = parseJson(response->body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->value("schema", ""), "client-bootstrap@1");
    EXPECT_EQ(coreCalls, 1);
}

TEST_F(CoreTransportDevcoreTest, TheOwnClientOffersItsRequestsToTheCoreFirst)
{
    auto config = makeService();
    SecureSocketContextProvider roots { &SecureSocketContextProvider::loadSystemRootCertificates,
        DeveloperConfiguration::fromEnvironment().extraCaCertificates() };
    SocketConnector connector(
        [](QString host) -> QCoro::Task<QStringList> { co_return QStringList { host }; }, [&roots] { return roots.configuration(); });
    TetherClient client(&connector);
    client.setCoreTransport(config->tetherHook());
    const TetherResponse answer = awaitTaskReal(client.postJson(
        service->apiOrigin() + QStringLiteral("/api/v3/client/query"), Json::object(), { { QStringLiteral("X-Airport-ID"), kTenant } }));
    EXPECT_EQ(answer.statusCode, 200);
    EXPECT_EQ(parseJson(answer.body.toUtf8()).value_or(Json())["code"], 4001);
    // The request went through the core; so did the transport document's refresh it started.
    EXPECT_EQ(corePaths.count(QStringLiteral("/api/v3/client/query")), 1);
    EXPECT_EQ(corePaths.count(QStringLiteral("/api/v3/client/transport-config/AIRPORT_3B71E9D04A62.json")), 1);
    // Another tenant's request is not the document's: it goes over the sockets.
    awaitTaskReal(client.postJson(service->apiOrigin() + QStringLiteral("/api/v3/client/query"), Json::object(),
        { { QStringLiteral("X-Airport-ID"), QStringLiteral("OTHER") } }));
    EXPECT_EQ(corePaths.count(QStringLiteral("/api/v3/client/query")), 1);
    EXPECT_EQ(coreCalls, 2);
}

TEST_F(CoreTransportDevcoreTest, WithoutTheCoreNoDocumentIsInstalled)
{
    core.path = QStringLiteral("/nonexistent/libzyncore.so");
    auto config = makeService();
    awaitFuture(config->ensureLoaded());
    EXPECT_FALSE(config->currentConfig().has_value());
}

} // namespace
