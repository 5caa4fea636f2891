// The start-up of a saved session against the service double and the development core: the
// gate verifies the session, registers this device with the service and, with auto-connect on,
// connects the last-used node through devcore to Debian's ss-server; bytes then pass the local
// SOCKS listener.

#include "app/auth/auth_gate.h"
#include "app/auth/auth_gate_services.h"
#include "app/auth/session_validation.h"
#include "app/connection/startup_auto_connect.h"
#include "app/connection/tunnel.h"
#include "app/core/kiln_core_service.h"
#include "app/identity/device_manager.h"
#include "app/identity/tarn_device_queries.h"
#include "app/log/connection_session_tracker.h"
#include "app/log/secure_logger.h"
#include "app/nodes/node_subscription_service.h"
#include "app/nodes/subscription_sources.h"
#include "app/storage/session_cache.h"
#include "app/storage/settings_service.h"
#include "app/transport/developer_configuration.h"

#include "loopback.h"
#include "tests/support/await_task.h"
#include "tests/support/dev_service_api_client.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/devcore_tunnel.h"
#include "tests/support/fake_auth_neighbours.h"
#include "tests/support/fake_auth_sessions.h"
#include "tests/support/fake_device_state_store.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/unbuilt_bundle_account_scope.h"
#include "tests/support/unbuilt_startup_egress_recovery.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <unistd.h>

using namespace loopback;
using namespace Qt::StringLiterals;

namespace {

QCoro::Task<QString> textTask(QString value)
{
    co_return value;
}

// The gate's view of the tunnel, the device manager and the start-up auto-connect of this test.
class DevcoreGateServices final : public AuthGateServices {
public:
    DevcoreGateServices(Tunnel& tunnel, DeviceManager& devices, StartupAutoConnect& autoConnect)
        : m_tunnel(tunnel)
        , m_devices(devices)
        , m_autoConnect(autoConnect)
    {
    }
    void beginConnectionTeardown() override { }
    void endConnectionTeardown() override { }
    QCoro::Task<void> disconnectTunnel() override
    {
        const Future<bool> stopping = m_tunnel.disconnect();
        co_await stopping;
    }
    QCoro::Task<bool> tunnelConnected() override { co_return m_tunnel.isConnected(); }
    QCoro::Task<Registration> registerDevice(QString userId) override
    {
        registeredUser = userId;
        auto sent = m_devices.registerDevice(std::move(userId));
        const DeviceRegisterResult result = co_await std::move(sent);
        co_return Registration { result.success, result.error == DeviceRegisterError::limitExceeded, result.message.value_or(QString()) };
    }
    QCoro::Task<void> resetDeviceForLogout() override
    {
        auto reset = m_devices.resetForLogout();
        co_await std::move(reset);
    }
    QCoro::Task<std::optional<QString>> autoConnectLastNode(std::function<bool()> permitValid) override
    {
        auto running = m_autoConnect.run(std::move(permitValid));
        autoConnectOutcome = co_await std::move(running);
        autoConnectEnded = true;
        co_return std::optional<QString>(autoConnectOutcome);
    }
    QCoro::Task<void> closeConnectionSessions(QString) override { co_return; }

    std::optional<QString> registeredUser;
    std::optional<QString> autoConnectOutcome;
    bool autoConnectEnded = false;

private:
    Tunnel& m_tunnel;
    DeviceManager& m_devices;
    StartupAutoConnect& m_autoConnect;
};

class StartupAutoConnectThroughDevcore : public DevServiceSuite<testing::Test, 30> {
protected:
    void SetUp() override
    {
        DevServiceSuite::SetUp();
        if (setUpStopped())
            return;
        // A device of its own for every test: the service double lives for the whole suite.
        static int tests = 0;
        deviceId = u"dev-startup-auto-connect-"_s + QString::number(++tests);
        client = std::make_unique<DevServiceApiClient>(*service, deviceId);
        ASSERT_TRUE(client->signedIn() && client->bootstrap()) << "no session or no bootstrap";
        client->core.initialized = true;
        const std::string ssServer = requireProgram("ss-server", "shadowsocks-libev");
        ss.emplace(ssServer, std::vector<std::string> { "-c", service->stateFile(u"ss-server.json"_s).toStdString() });
        const uint16_t ssPort = uint16_t(service->port("shadowsocks"));
        ASSERT_TRUE(waitUntil([&] {
            const int fd = connectTo(ssPort);
            if (fd < 0)
                return false;
            ::close(fd);
            return true;
        })) << "ss-server did not come up";

        ASSERT_TRUE(waitUntilReady(settings.load()));
        ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
        ASSERT_TRUE(devcore.start(settings));
        kiln = devcore.kiln.get();
        tunnel = devcore.tunnel.get();
        buildNodes();
        buildDevices();
        buildAutoConnect();
        gateServices = std::make_unique<DevcoreGateServices>(*tunnel, *devices, *autoConnect);
    }

    void TearDown() override
    {
        gate.reset();
        if (devices)
            devices->stopHeartbeat();
        devcore.stop();
    }

    void buildNodes()
    {
        NodeSubscriptionService::Dependencies deps;
        deps.sessions = &sessionCache;
        deps.storage = &storage;
        deps.airportId = [] { return u"AIRPORT_3B71E9D04A62"_s; };
        deps.transportMode = u"v3-required"_s;
        deps.rawSubscriptionSource = [this](bool force) { return client->rawSubscriptionSource(force); };
        deps.preferences = [this] { return Future<std::shared_ptr<PreferencesStore>>::ready(nodePrefs); };
        deps.random = [] { return 0.5; };
        nodeService = std::make_unique<NodeSubscriptionService>(deps);
    }

    void buildDevices()
    {
        queries = std::make_unique<TarnDeviceQueries>(client->api(), client->query());
        DeviceManager::Dependencies deps;
        deps.queries = queries.get();
        deps.store = &deviceState;
        deps.clock = &Clock::instance();
        deps.deviceId = [this] { return textTask(deviceId); };
        deps.fingerprint = []() -> QCoro::Task<DeviceFingerprintData> { co_return DeviceFingerprintData {}; };
        deps.networkFacts = []() -> QCoro::Task<NetworkFacts> { co_return NetworkFacts {}; };
        deps.hostName = [] { return u"host-1"_s; };
        deps.productName = [] { return u"Debian GNU/Linux 12"_s; };
        deps.computerName = []() -> QCoro::Task<QString> { co_return u"host-1.example"_s; };
        deps.recordSubscriptionVersion = [](const std::optional<QString>&) {};
        deps.random = [](quint64) -> quint64 { return 0; };
        devices = std::make_unique<DeviceManager>(deps);
    }

    void buildAutoConnect()
    {
        StartupAutoConnect::Neighbours n;
        n.autoConnectOn = [this] { return settings.autoConnect(); };
        n.lastUsedNode = [this] { return settings.lastUsedNode(); };
        n.globalRoute = [this] { return settings.isGlobalRoute(); };
        n.tunnelMode = [this] { return settings.tunnelMode(); };
        n.killSwitchEngaged = [] { return false; };
        n.sessions = &connectionSessions;
        n.report = [this](std::shared_ptr<ConnectionSession>, TelemetryEventType type, QString outcome) {
            sessionEvents << telemetryEventWireName(type) + u":"_s + outcome;
            return Future<void>::ready();
        };
        n.fail = [this](std::shared_ptr<ConnectionSession> s, QString outcome) {
            sessionEvents << u"failed:"_s + outcome;
            return connectionSessions.discard(s);
        };
        n.fetchNodes = [this] { return nodeService->fetchNodes(false); };
        n.egressRecovery = [](QList<ServerNode>) { return Future<bool>::ready(true); };
        n.tunnelConnected = [this] { return tunnel->isConnected(); };
        n.busyProbe = [this] { return Future<bool>::ready(tunnel->isConnected() || tunnel->isBusy()); };
        n.connectPreflight = [](bool) { return Future<void>::ready(); };
        n.setTunnelActive = [](bool) {};
        n.connect = [this](ServerNode node, QString sessionId, RouteMode mode) {
            return tunnel->autoConnect(std::move(node), std::move(sessionId), mode);
        };
        n.platform = u"linux"_s;
        n.clock = &Clock::instance();
        autoConnect = std::make_unique<StartupAutoConnect>(std::move(n));
    }

    AuthGate::Dependencies gateDependencies()
    {
        AuthGate::Dependencies d;
        d.sessions = &gateSessions;
        d.neighbours = &neighbours;
        d.services = gateServices.get();
        d.bundles = &bundles;
        d.egress = &egressRecovery;
        d.validation = validation.get();
        d.clock = &Clock::instance();
        d.startSecurityInit = [] {
            return Future<AuthGate::SecurityInitResult>::ready(AuthGate::SecurityInitResult { true, std::nullopt });
        };
        d.httpClientReady = [] { return Future<void>::ready(); };
        d.refreshApiAuthCache = []() -> QCoro::Task<void> { co_return; };
        // Copies: a returned member would be moved from.
        d.readSessionToken = [this]() -> QCoro::Task<std::optional<QString>> { co_return std::optional<QString>(client->keys.token); };
        d.accountOwner = [this]() -> QCoro::Task<std::optional<QString>> { co_return std::optional<QString>(client->keys.owner); };
        // The service's "user.info" over the encrypted request path.
        d.userInfo = [this](bool) -> QCoro::Task<UserInfo> {
            const Json user = co_await client->api().fetchUserInfo(client->sessions.generation());
            co_return UserInfo::fromUser(user);
        };
        d.serverLogout = []() -> QCoro::Task<void> { co_return; };
        d.clearStoredAuth = []() -> QCoro::Task<void> { co_return; };
        d.airportId = [] { return u"AIRPORT_3B71E9D04A62"_s; };
        d.reloadConfig = []() -> QCoro::Task<void> { co_return; };
        d.mark = [this](const QString& phase, const QString& detail) { marks << (detail.isEmpty() ? phase : phase + u" | "_s + detail); };
        d.completeTrace = [this](const QString& phase) { completions << phase; };
        d.reportStartupIssue = [](QString, QString, QString, Json) -> QCoro::Task<void> { co_return; };
        return d;
    }

    // Neither the config bundles nor the transactional egress exist here.
    UnbuiltBundleAccountScope bundles;
    UnbuiltStartupEgressRecovery egressRecovery;
    QString deviceId;
    std::unique_ptr<DevServiceApiClient> client;
    std::optional<testsupport::ChildProcess> ss;
    std::shared_ptr<FakePreferencesStore> store = std::make_shared<FakePreferencesStore>();
    SettingsService settings { fakePreferencesSource(store) };
    DevcoreTunnel devcore;
    KilnCoreService* kiln = nullptr;
    Tunnel* tunnel = nullptr;

    SessionCache sessionCache;
    FakeSecureStorage storage;
    std::shared_ptr<FakePreferencesStore> nodePrefs = std::make_shared<FakePreferencesStore>();
    std::unique_ptr<NodeSubscriptionService> nodeService;
    std::unique_ptr<TarnDeviceQueries> queries;
    FakeDeviceStateStore deviceState;
    std::unique_ptr<DeviceManager> devices;
    ConnectionSessionTracker connectionSessions;
    QStringList sessionEvents;
    std::unique_ptr<StartupAutoConnect> autoConnect;
    std::unique_ptr<DevcoreGateServices> gateServices;

    FakeAuthSessions gateSessions;
    FakeAuthNeighbours neighbours;
    std::shared_ptr<FakePreferencesStore> gatePrefs = std::make_shared<FakePreferencesStore>();
    std::unique_ptr<SessionValidation> validation = std::make_unique<SessionValidation>(
        [this] { return Future<std::shared_ptr<PreferencesStore>>::ready(std::shared_ptr<PreferencesStore>(gatePrefs)); },
        Clock::instance());
    std::unique_ptr<AuthGate> gate;
    QStringList marks, completions;
    EchoServer echo;
};

TEST_F(StartupAutoConnectThroughDevcore, ASavedSessionWithAutoConnectRegistersTheDeviceAndCarriesBytes)
{
    // The saved state of an earlier run: auto-connect on, the account's shadowsocks node last used.
    const Future<QList<ServerNode>> listed = nodeService->fetchNodes(true);
    ASSERT_TRUE(waitUntilReady(listed, 60000));
    ASSERT_FALSE(listed.hasError());
    std::optional<ServerNode> shadowsocks;
    for (const ServerNode& node : listed.result()) {
        if (node.protocol() == QLatin1String("shadowsocks"))
            shadowsocks = node;
    }
    ASSERT_TRUE(shadowsocks) << "the demo subscription has no shadowsocks node";
    ASSERT_TRUE(waitUntilReady(settings.setAutoConnect(true)));
    ASSERT_TRUE(waitUntilReady(settings.setLastUsedNode(shadowsocks->name())));
    const int devicesBefore = int(service->control(u"GET"_s, u"/control/devices"_s).size());

    gate = std::make_unique<AuthGate>(Future<void>::ready(), gateDependencies());
    gate->start();

    ASSERT_TRUE(waitUntilTrue([&] { return gateServices->autoConnectEnded; }, 90000)) << marks.join(u"\n"_s).toStdString();
    EXPECT_EQ(gate->view(), AuthGate::View::shell);
    EXPECT_TRUE(completions.contains(u"startup.authenticated"_s));
    EXPECT_EQ(gateServices->autoConnectOutcome, std::optional<QString>(u"startup_auto_connect"_s))
        << sessionEvents.join(u", "_s).toStdString() << " / " << kiln->lastError().value_or(QString()).toStdString();
    EXPECT_TRUE(sessionEvents.contains(u"connection_session_connected:startup_auto_connect"_s))
        << sessionEvents.join(u", "_s).toStdString();
    EXPECT_TRUE(kiln->connected());
    EXPECT_EQ(kiln->currentNode() ? kiln->currentNode()->name() : QString(), shadowsocks->name());

    // The registration reached the service for the session's account.
    ASSERT_TRUE(waitUntilTrue([&] { return marks.contains(u"device.register.request.ready"_s); }, 30000))
        << marks.join(u"\n"_s).toStdString();
    ASSERT_TRUE(gateServices->registeredUser);
    EXPECT_FALSE(gateServices->registeredUser->isEmpty());
    const std::string owner = client->keys.owner.value_or(QString()).toStdString();
    const Json devicesNow = service->control(u"GET"_s, u"/control/devices"_s);
    bool found = false;
    for (const Json& d : devicesNow)
        found = found || (d.value("device_id", std::string()) == deviceId.toStdString() && d.value("user_id", std::string()) == owner);
    EXPECT_TRUE(found) << compactJsonStd(devicesNow);
    EXPECT_EQ(int(devicesNow.size()), devicesBefore + 1);

    // Bytes pass the tunnel's local SOCKS listener to the echo server and back.
    const std::string payload(200000, 'a');
    const int fd = socksConnect(uint16_t(devcore.local.socksPort), "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, payload));
    EXPECT_EQ(readN(fd, payload.size()), payload);
    ::close(fd);
}

TEST_F(StartupAutoConnectThroughDevcore, WithAutoConnectOffTheStartRegistersButDoesNotConnect)
{
    ASSERT_TRUE(waitUntilReady(settings.setAutoConnect(false)));
    ASSERT_TRUE(waitUntilReady(settings.setLastUsedNode(u"any node"_s)));

    gate = std::make_unique<AuthGate>(Future<void>::ready(), gateDependencies());
    gate->start();

    ASSERT_TRUE(waitUntilTrue([&] { return gateServices->autoConnectEnded && marks.contains(u"device.register.request.ready"_s); }, 60000))
        << marks.join(u"\n"_s).toStdString();
    EXPECT_EQ(gate->view(), AuthGate::View::shell);
    EXPECT_EQ(gateServices->autoConnectOutcome, std::nullopt);
    EXPECT_TRUE(sessionEvents.isEmpty());
    EXPECT_FALSE(kiln->connected());
    EXPECT_LT(connectTo(uint16_t(devcore.local.socksPort)), 0) << "no listener without a connection";
}

} // namespace
