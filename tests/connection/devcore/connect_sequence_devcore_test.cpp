// A connect through the real core: a shadowsocks node served by Debian's ss-server, bytes
// through the local SOCKS and HTTP listeners to a loopback echo server, then the teardown.

#include "app/connection/connect_sequence.h"
#include "app/connection/tunnel.h"
#include "app/core/kiln_core_service.h"
#include "app/diagnostics/secure_logger.h"
#include "app/nodes/share_links.h"
#include "app/runtime/app_error.h"
#include "app/storage/settings_service.h"

#include "loopback.h"
#include "tests/core/core_test_support.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_core_ports.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_process_memory.h"

#include <gtest/gtest.h>

#include <QTcpServer>

#include <unistd.h>

using namespace loopback;
using nlohmann::json;

namespace {

int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

class ConnectThroughDevcore : public testing::Test {
protected:
    using ChildProcessHolder = std::optional<ChildProcess>;

    void SetUp() override
    {
        bindings = core.loaded();
        ASSERT_TRUE(bindings);
        ASSERT_TRUE(waitUntilReady(settings.load()));
        KilnCoreNeighbours n;
        n.bindings = bindings.get();
        n.settings = &settings;
        n.secureLogger = &SecureLogger::instance();
        n.memory = &memory;
        n.paths = { core.executableDir(), core.appDataDir(), core.appDataDir() + QStringLiteral("/cwd"),
            core.appDataDir() + QStringLiteral("/tmp") };
        ports.installInto(n);
        service = std::make_unique<KilnCoreService>(n, nullptr);
        local.socksPort = freePort();
        local.httpPort = freePort();
    }

    void TearDown() override
    {
        if (service && service->connected()) {
            Future<CleanupResult> down = service->runDisconnectCleanup();
            waitUntilReady(down, 15000);
        }
    }

    ConnectSequence sequence(Clock& clock = Clock::instance())
    {
        ConnectSequence::Neighbours n;
        n.core = service.get();
        n.localProxy = [this] { return local; };
        n.buildConfig
            = [this](ServerNode node, std::optional<Json> caps, std::optional<QString> session, std::optional<AirportRuleSnapshot> rules) {
                  ProxyConfigSources sources;
                  sources.core = service.get();
                  sources.settings = &settings;
                  auto request = std::make_shared<ProxyConfigRequest>(sources);
                  Future<ProxyConfigBuildResult> built
                      = request->build(std::move(node), std::move(caps), std::move(session), std::nullopt, std::move(rules));
                  built.onReady([request] {});
                  return built;
              };
        n.enableSystemProxy = [this](OwnedPorts owned) {
            enabledPorts = owned;
            return systemProxyFails ? Future<void>::failed(std::make_exception_ptr(std::runtime_error("gsettings: no schema")))
                                    : Future<void>::ready();
        };
        n.journal = [this](const QString& category, const QString& message) { journal.append(category + QStringLiteral(": ") + message); };
        n.reportEntryFailure = [this](const EntryFailureReport& r) { failures.append(r); };
        n.errors = &errors;
        n.lifecycle = &lifecycle;
        return ConnectSequence(std::move(n), clock);
    }

    NodeSwitchResult connectNode(ConnectSequence& seq, const ServerNode& node, int limitMs = 40000)
    {
        Future<NodeSwitchResult> result = seq.connectGuarded(node, false, QStringLiteral("cs-test"), std::nullopt, std::nullopt);
        EXPECT_TRUE(waitUntilReady(result, limitMs));
        return result.isReady() && !result.hasError() ? result.result() : NodeSwitchResult {};
    }

    // A shadowsocks node at a running ss-server.
    ServerNode shadowsocksNode(ChildProcessHolder& holder)
    {
        const std::string server = requireProgram("ss-server", "shadowsocks-libev");
        const uint16_t ssPort = reserved.port();
        const std::string conf = dir.write("ss.json",
            json { { "server", "127.0.0.1" }, { "server_port", ssPort }, { "password", "pw-connect" }, { "method", "aes-256-gcm" },
                { "mode", "tcp_only" }, { "reuse_port", true } }
                .dump());
        holder.emplace(server, std::vector<std::string> { "-c", conf });
        EXPECT_TRUE(waitUntil([&] {
            const int fd = connectTo(ssPort);
            if (fd < 0)
                return false;
            ::close(fd);
            return true;
        })) << "ss-server did not come up";
        const QByteArray userInfo
            = QByteArrayLiteral("aes-256-gcm:pw-connect").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        const QList<ServerNode> nodes
            = parseShareLinks(QStringLiteral("ss://%1@127.0.0.1:%2#Loopback%20SS").arg(QString::fromLatin1(userInfo)).arg(ssPort));
        if (nodes.size() != 1)
            throw std::runtime_error("the share link did not give one node");
        return nodes.first();
    }

    CoreInstall core;
    std::shared_ptr<FakePreferencesStore> store = std::make_shared<FakePreferencesStore>();
    SettingsService settings { fakePreferencesSource(store) };
    FakeCorePorts ports;
    FakeProcessMemory memory;
    std::unique_ptr<KilnFfiBindings> bindings;
    std::unique_ptr<KilnCoreService> service;
    LocalProxySettings local;
    ConnectionErrorState errors { Clock::instance() };
    ConnectionLifecycle lifecycle;
    std::optional<OwnedPorts> enabledPorts;
    bool systemProxyFails = false;
    QStringList journal;
    QList<EntryFailureReport> failures;
    TempDir dir;
    ReservedPort reserved;
    EchoServer echo;
};

void expectEcho(int fd, const std::string& payload)
{
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, payload));
    EXPECT_EQ(readN(fd, payload.size()), payload);
    ::close(fd);
}

TEST_F(ConnectThroughDevcore, ProxyOnlyCarriesBytesThroughBothListenersUntilTheTeardown)
{
    ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();

    const NodeSwitchResult result = connectNode(seq, node);
    ASSERT_TRUE(result.ok) << service->lastError().value_or(QStringLiteral("(no error)")).toStdString();
    EXPECT_TRUE(service->connected());
    EXPECT_EQ(service->connection.socksPort, local.socksPort);
    EXPECT_EQ(service->connection.httpPort, local.httpPort);
    EXPECT_FALSE(enabledPorts) << "proxy-only must not touch the system proxy";
    EXPECT_EQ(errors.status(), QStringLiteral("connected"));

    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), std::string(70000, 'v'));
    expectEcho(httpConnect(uint16_t(local.httpPort), "127.0.0.1", echo.port()), "through the HTTP listener");

    Future<CleanupResult> down = service->runDisconnectCleanup();
    ASSERT_TRUE(waitUntilReady(down, 15000));
    EXPECT_TRUE(down.result().coreStopped);
    EXPECT_FALSE(service->connected());
    EXPECT_LT(connectTo(uint16_t(local.socksPort)), 0) << "the listener must be gone after the teardown";
}

TEST_F(ConnectThroughDevcore, SystemProxyModePointsTheProxyAtTheLocalPortsAndAFailedApplyIsDegraded)
{
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    systemProxyFails = true;

    const NodeSwitchResult result = connectNode(seq, node);
    ASSERT_TRUE(result.ok) << service->lastError().value_or(QString()).toStdString();
    ASSERT_TRUE(enabledPorts);
    EXPECT_EQ(enabledPorts->http, local.httpPort);
    EXPECT_EQ(enabledPorts->socks, local.socksPort);
    EXPECT_TRUE(service->network.systemProxyDegraded);
    EXPECT_EQ(service->network.systemProxyDegradedReason, QStringLiteral("gsettings: no schema"));
    ASSERT_EQ(journal.size(), 1);
    EXPECT_TRUE(journal[0].startsWith(QStringLiteral("proxy-inject: System proxy injection failed: "))) << journal[0].toStdString();
    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), "degraded but carrying");

    // A second connect while connected tears the first session down and starts again.
    systemProxyFails = false;
    const NodeSwitchResult again = connectNode(seq, node);
    ASSERT_TRUE(again.ok) << service->lastError().value_or(QString()).toStdString();
    EXPECT_FALSE(service->network.systemProxyDegraded);
    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), "after the restart");
}

TEST_F(ConnectThroughDevcore, AHeldPortRefusesAfterOneSecondWithThePortsNamedAndStartsNothing)
{
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, quint16(local.httpPort)));
    VirtualClock clock;
    ConnectSequence seq = sequence(clock);
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);

    Future<NodeSwitchResult> result = seq.connectGuarded(node, false, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(runUntilReady(clock, result, std::chrono::seconds(5), Duration(100)));
    EXPECT_FALSE(result.result().ok);
    EXPECT_EQ(service->lastError(),
        QStringLiteral("Local proxy port already in use: %1. Close the conflicting app or change the port in Settings → Local Proxy.")
            .arg(local.httpPort));
    EXPECT_FALSE(bindings->isRunning());
    EXPECT_EQ(errors.code(), QStringLiteral("TW-C104"));
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0].reason, QStringLiteral("connect_failed"));
    EXPECT_EQ(failures[0].tunnelMode, QStringLiteral("system_proxy"));
}

TEST_F(ConnectThroughDevcore, TunModeIsRefusedBeforeTheCoreStarts)
{
    ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::tun)));
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    EXPECT_FALSE(connectNode(seq, node).ok);
    EXPECT_FALSE(bindings->isRunning());
    EXPECT_EQ(errors.code(), QStringLiteral("TW-C402"));
}

TEST_F(ConnectThroughDevcore, TheTunnelAnswersSupersededToAllButTheLastRequestAndDisconnects)
{
    ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    DisconnectSequence down(*service);
    Tunnel tunnel({ service.get(), &seq, &down, {}, [this](const QString& name) { return settings.setLastUsedNode(name); }, &lifecycle });

    Future<NodeSwitchResult> first = tunnel.connectNode(node, std::nullopt, true, std::nullopt);
    Future<NodeSwitchResult> second = tunnel.connectNode(node, std::nullopt, true, std::nullopt);
    EXPECT_TRUE(tunnel.isBusy());
    ASSERT_TRUE(waitUntilReady(first, 40000));
    ASSERT_TRUE(waitUntilReady(second, 40000));
    EXPECT_FALSE(first.result().ok);
    EXPECT_TRUE(first.result().superseded);
    ASSERT_TRUE(second.result().ok) << service->lastError().value_or(QString()).toStdString();
    EXPECT_EQ(settings.lastUsedNode(), node.name());
    ASSERT_TRUE(tunnel.lastConnectedNode());
    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), "after two requests");

    Future<bool> stopped = tunnel.disconnect();
    ASSERT_TRUE(waitUntilReady(stopped, 15000));
    EXPECT_TRUE(stopped.result());
    EXPECT_FALSE(tunnel.isConnected());
    EXPECT_FALSE(tunnel.isBusy());
    EXPECT_LT(connectTo(uint16_t(local.socksPort)), 0);
}

TEST_F(ConnectThroughDevcore, AConnectOvertakenByATeardownScopeInTheQueueNeverStartsTheCore)
{
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    DisconnectSequence down(*service);
    Tunnel tunnel({ service.get(), &seq, &down, {}, {}, &lifecycle });

    Completer<void> blocker;
    Future<void> ahead = tunnel.enqueue<void>(true, [blocker] { return blocker.future(); });
    EXPECT_EQ(tunnel.queuedOperations(), 1);
    EXPECT_TRUE(tunnel.mayOutlastUiTimeout());
    Future<NodeSwitchResult> result = tunnel.connectNode(node, std::nullopt, true, std::nullopt);
    lifecycle.beginTeardown();
    blocker.complete();
    ASSERT_TRUE(waitUntilReady(result, 10000));
    EXPECT_FALSE(result.result().ok);
    EXPECT_FALSE(bindings->isRunning());
    EXPECT_EQ(tunnel.queuedOperations(), 0);
    lifecycle.endTeardown();
    EXPECT_THROW(lifecycle.endTeardown(), AppError);
}

} // namespace
