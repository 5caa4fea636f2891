#include "app/api/airport_service.h"
#include "app/api/api_exception.h"
#include "app/api/client_mutation_executor.h"
#include "app/api/key_manager_access.h"
#include "app/api/middleware_manager.h"
#include "app/api/provider_api_selection.h"
#include "app/api/query_client.h"
#include "app/api/request_scope.h"
#include "app/api/tarn_v2_api.h"
#include "app/auth/auth_api.h"
#include "app/auth/client_auth_lifecycle.h"
#include "app/identity/device_id_rules.h"
#include "app/identity/key_manager.h"
#include "app/storage/session_cache_stale.h"
#include "app/transport/developer_configuration.h"
#include "app/transport/encrypted_http.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/platform_http_client.h"
#include "app/transport/secure_socket_context_provider.h"
#include "app/transport/socket_connector.h"
#include "app/transport/tether_client.h"
#include "tests/support/await_task.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/fake_auth_neighbours.h"
#include "tests/support/fake_auth_sessions.h"
#include "tests/support/fake_device_ids.h"
#include "tests/support/fake_provider_core.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/ready_task.h"

#include <gtest/gtest.h>

namespace {

const QString kTenant = QStringLiteral("AIRPORT_3B71E9D04A62");

// The encrypted request layer's view of a key manager of the test's own.
class KeyManagerForwarder final : public KeyManagerAccess {
public:
    explicit KeyManagerForwarder(KeyManager& keys)
        : m_keys(keys)
    {
    }
    QCoro::Task<QByteArray> getKey(bool) override { co_return co_await m_keys.getKey(); }
    QCoro::Task<bool> refreshKey() override { co_return co_await m_keys.refreshKey(); }
    QString keyId() const override { return m_keys.keyInfo() ? m_keys.keyInfo()->keyId : QString(); }
    QCoro::Task<std::optional<QString>> sessionToken() override { co_return co_await m_keys.sessionToken(); }
    QCoro::Task<std::optional<QString>> accountOwner() override { co_return co_await m_keys.accountOwner(); }
    QCoro::Task<void> commitSessionBundle(bool clear, qint64 generation, std::optional<QString> token) override
    {
        KeyManager::SessionCommit commit;
        commit.clearRefreshCredential = clear;
        commit.generation = generation;
        commit.sessionToken = std::move(token);
        co_await m_keys.commitSessionBundle(std::move(commit));
    }

private:
    KeyManager& m_keys;
};

// One devservice for the suite; for each test a fresh device with the client's whole request
// path over it: bootstrap, key registration, the envelope, client mutations and the lifecycle.
class AuthDevserviceTest : public DevServiceSuite<::testing::Test, 24> {
protected:
    void SetUp() override
    {
        DevServiceSuite::SetUp();
        if (setUpStopped())
            return;
        service->control(QStringLiteral("DELETE"), QStringLiteral("/control/faults"));
        device = QStringLiteral("auth-dev-") + QString::number(++devices);
        storage.put(QStringLiteral("device_id"), device);
        deviceIds.id = device;
        core.initialized = true;
        build();
        ASSERT_TRUE(awaitTaskReal(airport->runV3Bootstrap(false), 40000).ok);
        const Json demo = service->control(QStringLiteral("GET"), QStringLiteral("/control/demo"));
        demoEmail = toQString(demo["account"]["email"].get<std::string>());
        demoPassword = toQString(demo["account"]["password"].get<std::string>());
        demoUser = toQString(demo["account"]["user_id"].get<std::string>());
    }

    // Whatever a test does, the journals the client writes are ones its store reads back
    // without moving them aside.
    void TearDown() override
    {
        EXPECT_TRUE(storage.quarantinedSlots.isEmpty())
            << storage.quarantinedSlots.first().first.toStdString() << " (" << storage.quarantinedSlots.first().second.toStdString() << ")";
        DevServiceSuite::TearDown();
    }

    void build()
    {
        connector = std::make_unique<SocketConnector>(
            [](QString host) -> QCoro::Task<QStringList> { co_return QStringList { host }; }, [this] { return roots.configuration(); });
        tether = std::make_unique<TetherClient>(connector.get());

        AirportService::Dependencies airportDeps;
        airportDeps.airportId = kTenant;
        airportDeps.transportMode = QStringLiteral("v3-required");
        const QStringList origins = service->origins();
        airportDeps.newBootstrapClient
            = [origins] { return std::make_unique<V3BootstrapClient>(origins, [] { return std::make_shared<PlatformHttpClient>(); }); };
        airportDeps.storage = &storage;
        airportDeps.devices = &deviceIds;
        airportDeps.resolveSelection = [this](std::optional<Json> contract, QString tenant, QString dev) {
            return ProviderApiSelection::resolve(core, std::move(contract), std::move(tenant), std::move(dev));
        };
        airportDeps.traceMark = [](const QString&, const QString&) {};
        airport = std::make_unique<AirportService>(airportDeps);

        KeyManager::Dependencies keyDeps;
        keyDeps.storage = &storage;
        keyDeps.sessions = &sessions;
        keyDeps.airportId = [] { return kTenant; };
        keyDeps.airportGeneration = [this] { return airport->bootstrapGeneration(); };
        keyDeps.trustedOrigin = [this] { return airport->trustedOrigin(); };
        keyDeps.installSalt = [] { return std::optional<QByteArray>(QByteArray(32, '\x2a')); };
        keyDeps.post = [this](QString url, Json body, HttpHeaders headers, Duration timeout) {
            return tether->postJson(std::move(url), std::move(body), std::move(headers), timeout);
        };
        keys = std::make_unique<KeyManager>(keyDeps);
        keyAccess = std::make_unique<KeyManagerForwarder>(*keys);

        EncryptedHttp::Dependencies httpDeps;
        httpDeps.keys = keyAccess.get();
        httpDeps.storage = &storage;
        httpDeps.middleware = &middleware;
        httpDeps.core = &core;
        httpDeps.scope = &scope;
        httpDeps.post = [this](QString url, Json body, HttpHeaders headers, Duration timeout) {
            return tether->postJson(std::move(url), std::move(body), std::move(headers), timeout);
        };
        httpDeps.requestBaseUrls = [this] {
            const std::optional<QString> origin = airport->trustedOrigin();
            return origin ? QStringList { *origin } : QStringList();
        };
        http = std::make_unique<EncryptedHttp>(httpDeps);

        ClientMutationExecutor::Dependencies mutationDeps;
        mutationDeps.scope = &scope;
        mutationDeps.bootstrapGeneration = [this] { return airport->bootstrapGeneration(); };
        mutationDeps.hasTrustedOrigin = [this] { return airport->trustedOrigin().has_value(); };
        mutationDeps.storage = &storage;
        mutationDeps.keys = keyAccess.get();
        mutationDeps.readSessionToken = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
        mutationDeps.http = http.get();
        mutationDeps.core = &core;
        mutationDeps.siteCapabilities = [] { return Json::object(); };
        mutations = std::make_unique<ClientMutationExecutor>(mutationDeps);

        QueryClient::Dependencies queryDeps;
        queryDeps.scope = &scope;
        queryDeps.providerApiSelection = [this] { return airport->config() ? airport->config()->providerApiSelection : std::nullopt; };
        queryDeps.providerV3Contract = [this] { return airport->config() ? airport->config()->providerV3Contract : std::nullopt; };
        queryDeps.devices = &deviceIds;
        queryDeps.core = &core;
        queryDeps.http = http.get();
        queryDeps.mutations = mutations.get();
        queryDeps.readSessionToken = [this] { return keys->sessionToken(); };
        queryDeps.loadAssetSnapshot = []() -> QCoro::Task<void> { co_return; };
        queryDeps.siteCapabilities = [] { return Json::object(); };
        query = std::make_unique<QueryClient>(queryDeps);

        TarnV2Api::Dependencies facadeDeps;
        facadeDeps.query = query.get();
        facadeDeps.sessions = &sessions;
        facadeDeps.markSessionValidated = [](qint64) {};
        facadeDeps.recheckEntryPool = [] {};
        facade = std::make_unique<TarnV2Api>(facadeDeps);

        ClientAuthLifecycle::Dependencies lifecycleDeps;
        lifecycleDeps.sessions = &sessions;
        lifecycleDeps.storage = &storage;
        lifecycleDeps.airportId = [] { return kTenant; };
        lifecycleDeps.airportGeneration = [this] { return airport->bootstrapGeneration(); };
        lifecycleDeps.trustedOrigin = [this] { return airport->trustedOrigin(); };
        lifecycleDeps.sessionToken = [this] { return keys->sessionToken(); };
        lifecycleDeps.accountOwner = [this] { return keys->accountOwner(); };
        lifecycleDeps.withKeyLock = [this](KeyManager::KeyAction action) { return keys->withKeyLock(std::move(action)); };
        lifecycleDeps.refreshKey = [this] { return keys->refreshKey(); };
        lifecycleDeps.installedKeyId = [this]() -> std::optional<QString> {
            return keys->keyInfo() ? std::optional<QString>(keys->keyInfo()->keyId) : std::nullopt;
        };
        lifecycleDeps.commitSessionBundle
            = [this](KeyManager::SessionCommit commit) { return keys->commitSessionBundle(std::move(commit)); };
        lifecycleDeps.post = [this](Json body, QString route, qint64 generation, QString tenant, EncryptedHttpOptions options) {
            return http->postEncrypted(std::move(body), false, std::move(route), generation, std::move(tenant), std::move(options));
        };
        lifecycleDeps.clock = &Clock::instance();
        lifecycleDeps.newOperationId = [] { return DeviceIdRules::randomUuid(); };
        lifecycle = std::make_unique<ClientAuthLifecycle>(lifecycleDeps);

        AuthApi::Dependencies apiDeps;
        apiDeps.lifecycle = lifecycle.get();
        apiDeps.sessions = &sessions;
        apiDeps.neighbours = &neighbours;
        apiDeps.query = [this](QString op, Json params, QueryClient::OnMutationReply onReply) {
            return query->query(std::move(op), std::move(params), std::move(onReply));
        };
        apiDeps.userInfoCached = [this] { return facade->userInfoCached(); };
        apiDeps.airportId = [] { return kTenant; };
        apiDeps.commitSessionBundle = [this](KeyManager::SessionCommit commit) { return keys->commitSessionBundle(std::move(commit)); };
        apiDeps.clearStoredAuthValues = []() -> QCoro::Task<void> { co_return; };
        apiDeps.refreshAirportQuietly = [] {};
        api = std::make_unique<AuthApi>(apiDeps);
    }

    template <typename T> T run(QCoro::Task<T> task) { return awaitTaskReal(std::move(task), 60000); }
    template <typename T> std::exception_ptr failureOf(QCoro::Task<T> task)
    {
        try {
            run(std::move(task));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    static qint64 serviceCodeOf(const std::exception_ptr& e)
    {
        try {
            std::rethrow_exception(e);
        } catch (const EncryptedHttpException& h) {
            return h.serviceCode();
        } catch (const ApiException& a) {
            return a.serviceCode();
        } catch (...) {
            return -1;
        }
    }
    std::vector<Json> sentActions(const char* action) const
    {
        std::vector<Json> out;
        for (const Json& entry : service->requests())
            if (entry.contains("decrypted") && entry["decrypted"].is_object() && entry["decrypted"].value("a", std::string()) == action)
                out.push_back(entry);
        return out;
    }

    static int devices;
    SecureSocketContextProvider roots { &SecureSocketContextProvider::loadSystemRootCertificates,
        DeveloperConfiguration::fromEnvironment().extraCaCertificates() };
    std::unique_ptr<SocketConnector> connector;
    std::unique_ptr<TetherClient> tether;
    FakeSecureStorage storage;
    FakeAuthSessions sessions;
    FakeDeviceIds deviceIds;
    FakeProviderCore core;
    FakeAuthNeighbours neighbours;
    MiddlewareManager middleware;
    RequestScope scope { [] { return kTenant; }, sessions };
    std::unique_ptr<AirportService> airport;
    std::unique_ptr<KeyManager> keys;
    std::unique_ptr<KeyManagerForwarder> keyAccess;
    std::unique_ptr<EncryptedHttp> http;
    std::unique_ptr<ClientMutationExecutor> mutations;
    std::unique_ptr<QueryClient> query;
    std::unique_ptr<TarnV2Api> facade;
    std::unique_ptr<ClientAuthLifecycle> lifecycle;
    std::unique_ptr<AuthApi> api;
    QString device, demoEmail, demoPassword, demoUser;
};

int AuthDevserviceTest::devices = 0;

TEST_F(AuthDevserviceTest, TheDemoAccountSignsInReadsItsUserAndLogsOut)
{
    const Json user = run(api->login(demoEmail, demoPassword));
    EXPECT_EQ(toQString(user.at("id").get<std::string>()), demoUser);
    EXPECT_EQ(run(keys->accountOwner()), demoUser);
    const std::optional<QString> token = run(keys->sessionToken());
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(sessions.capFlag(QStringLiteral("send_verify")));

    const UserInfo info = run(api->userInfo());
    EXPECT_EQ(info.email, demoEmail);

    run(api->logout());
    EXPECT_FALSE(run(keys->sessionToken()).has_value());
    EXPECT_EQ(run(keys->accountOwner()), demoUser);
    // The service ended the session: a read with the old token is refused as invalid.
    const Json sessionsNow = service->control(QStringLiteral("GET"), QStringLiteral("/control/sessions"));
    bool revoked = false;
    for (const Json& s : sessionsNow)
        if (s.value("session_token", std::string()) == token->toStdString())
            revoked = s.value("revoked", false);
    EXPECT_TRUE(revoked);
    const auto logouts = sentActions("auth.logout");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0]["decrypted"]["s"], token->toStdString());
}

TEST_F(AuthDevserviceTest, AWrongPasswordIsRefusedAndTheNextTrySucceeds)
{
    const std::exception_ptr e = failureOf(api->login(demoEmail, QStringLiteral("not the password")));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(serviceCodeOf(e), 4003);
    EXPECT_FALSE(run(keys->sessionToken()).has_value());
    EXPECT_NO_THROW(run(api->login(demoEmail, demoPassword)));
}

TEST_F(AuthDevserviceTest, ALostLoginReplyIsSentAgainUnderTheSameIdempotencyKey)
{
    service->control(QStringLiteral("POST"), QStringLiteral("/control/faults"),
        Json {
            { "route", "/api/v3/client/pre-auth/query" }, { "operation", "auth.login" }, { "drop_after_commit", true }, { "count", 1 } });
    EXPECT_NE(failureOf(api->login(demoEmail, demoPassword)), nullptr);
    EXPECT_FALSE(run(keys->sessionToken()).has_value());
    const Json user = run(api->login(demoEmail, demoPassword));
    EXPECT_EQ(toQString(user.at("id").get<std::string>()), demoUser);
    const auto logins = sentActions("auth.login");
    ASSERT_GE(logins.size(), 2u);
    EXPECT_EQ(logins[logins.size() - 2]["headers"]["idempotency-key"], logins.back()["headers"]["idempotency-key"]);
}

TEST_F(AuthDevserviceTest, RegistrationWithAnEmailCodeResetAndPasswordChange)
{
    const QString email = QStringLiteral("new-") + device + QStringLiteral("@velmora.test");
    run(api->sendVerifyCode(email));
    const Json codes = service->control(QStringLiteral("GET"), QStringLiteral("/control/auth/codes"));
    ASSERT_TRUE(codes.contains(email.toLower().toStdString())) << compactJsonStd(codes);
    const QString code = toQString(codes[email.toLower().toStdString()].get<std::string>());
    const Json user = run(api->registerAccount(email, QStringLiteral("first-pass"), code, std::nullopt));
    EXPECT_EQ(toQString(user.at("email").get<std::string>()), email);

    // The password change forgets the remembered password once the service accepted it.
    bool forgotten = false;
    run(api->changePassword(QStringLiteral("first-pass"), QStringLiteral("second-pass"), [&forgotten](std::function<bool()> stillCurrent) {
        forgotten = stillCurrent();
        return doneTask();
    }));
    EXPECT_TRUE(forgotten);
    run(api->logout());
    EXPECT_NE(failureOf(api->login(email, QStringLiteral("first-pass"))), nullptr);
    EXPECT_NO_THROW(run(api->login(email, QStringLiteral("second-pass"))));
    run(api->logout());

    // Reset by e-mail code.
    run(api->forgetPassword(email, std::nullopt, std::nullopt));
    const Json resetCodes = service->control(QStringLiteral("GET"), QStringLiteral("/control/auth/codes"));
    const QString resetCode = toQString(resetCodes[email.toLower().toStdString()].get<std::string>());
    run(api->forgetPassword(email, resetCode, QStringLiteral("third-pass")));
    EXPECT_NO_THROW(run(api->login(email, QStringLiteral("third-pass"))));
}

TEST_F(AuthDevserviceTest, ATokenLoginOfTheTestControlSignsInOnce)
{
    const Json issued = service->control(
        QStringLiteral("POST"), QStringLiteral("/control/auth/login-tokens"), Json { { "email", demoEmail.toStdString() } });
    const QString loginToken = toQString(issued.at("token").get<std::string>());
    const Json user = run(api->tokenLogin(loginToken, kTenant));
    EXPECT_EQ(toQString(user.at("id").get<std::string>()), demoUser);
    run(api->logout());
    EXPECT_EQ(serviceCodeOf(failureOf(api->tokenLogin(loginToken, kTenant))), 4003);
}

TEST_F(AuthDevserviceTest, AnExpiredSessionReadsAsAnInvalidSession)
{
    run(api->login(demoEmail, demoPassword));
    const std::optional<QString> token = run(keys->sessionToken());
    service->control(
        QStringLiteral("POST"), QStringLiteral("/control/sessions/expire"), Json { { "session_token", token->toStdString() } });
    sessions.invalidate(); // a new generation: the user read is not answered from the cache
    const std::exception_ptr e = failureOf(api->userInfo());
    EXPECT_EQ(serviceCodeOf(e), 2002);
}

TEST_F(AuthDevserviceTest, OverlongAndMalformedInputGetsTheServicesAnswerWithoutASession)
{
    struct Row {
        QString email;
        QString password;
    };
    const QString huge(20000, QLatin1Char('a'));
    const Row rows[] = {
        { huge + QStringLiteral("@velmora.test"), QStringLiteral("secret1") },
        { demoEmail, huge },
        { QStringLiteral("no-at-sign"), QStringLiteral("secret1") },
        { QStringLiteral("a\u0001b@velmora.test"), QStringLiteral("pass\u0000word") },
        { QString(), QString() },
    };
    for (const Row& row : rows) {
        const std::exception_ptr e = failureOf(api->login(row.email, row.password));
        EXPECT_NE(e, nullptr) << row.email.left(20).toStdString();
        EXPECT_FALSE(run(keys->sessionToken()).has_value());
    }
    EXPECT_NE(
        failureOf(api->registerAccount(QStringLiteral("bad address"), QStringLiteral("secret1"), std::nullopt, std::nullopt)), nullptr);
    EXPECT_NE(failureOf(api->sendVerifyCode(QStringLiteral("\u0007"))), nullptr);
    // The service still serves the good credentials afterwards.
    EXPECT_NO_THROW(run(api->login(demoEmail, demoPassword)));
}

} // namespace
