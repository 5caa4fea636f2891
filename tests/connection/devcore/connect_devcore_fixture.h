#pragma once

// A core service over devcore with fake ports and the real settings, the connect sequence
// over it, a shadowsocks node served by Debian's ss-server and a loopback echo server; for
// the tests that connect through the real core.

#include "app/connection/connect_sequence.h"
#include "app/connection/core_tun_session_host.h"
#include "app/connection/tunnel.h"
#include "app/core/kiln_core_service.h"
#include "app/egress/transactional/transactional_egress.h"
#include "app/log/secure_logger.h"
#include "app/nodes/share_links.h"
#include "app/routing/routing_core_port.h"
#include "app/routing/section/core_routing_hooks.h"
#include "app/runtime/app_error.h"
#include "app/storage/settings_service.h"
#include "app/system_net/tun/core_tun_bindings.h"
#include "app/system_net/tun/desktop_tun_session.h"

#include "loopback.h"
#include "tests/core/core_test_support.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_core_ports.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_process_memory.h"
#include "tests/support/fake_tun_bypass_sources.h"

#include <gtest/gtest.h>

#include <QTcpServer>

#include <unistd.h>

using namespace loopback;
using nlohmann::json;

inline int freePort()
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
        if (routingPort)
            n.routing = routingPort;
        service = std::make_unique<KilnCoreService>(n, nullptr);
        tunHost = std::make_unique<CoreTunSessionHost>(*service, lifecycle);
        tunBindings = std::make_unique<CoreTunBindings>(*bindings);
        useTunBindings(*tunBindings);
        // The disconnected state ends the TUN session, as the process's network port does.
        ports.network->onTunSessionEnd = [this] { tunSession->finish(); };
        local.socksPort = freePort();
        local.httpPort = freePort();
    }

    void TearDown() override
    {
        if (service && service->connected()) {
            Future<CleanupOutcome> down = service->runDisconnectCleanup();
            waitUntilReady(down, 15000);
        }
        // The last core-log pass answers while the service lives.
        if (service)
            processEventsUntil([this] { return !service->logBridge().passInFlight(); });
    }

    // The TUN session over these bindings (the core's own by default).
    void useTunBindings(TunCoreBindings& tun) { tunSession = std::make_unique<DesktopTunSession>(*tunHost, tun, tunSources); }

    ConnectSequence sequence(Clock& clock = Clock::instance(), bool withTun = true)
    {
        ConnectSequence::Neighbours n;
        n.core = service.get();
        n.localProxy = [this] { return local; };
        n.buildConfig = [this](ServerNode node, std::optional<Json> caps, std::optional<QString> session,
                            std::optional<AirportRuleSnapshot> rules, std::optional<LaneSplitPlan> laneSplit) {
            ProxyConfigSources sources;
            sources.core = service.get();
            sources.settings = &settings;
            sources.routingHooks = routingRulesHooks();
            sources.ruleSubscriptions = [this] {
                return routingPort ? routingPort->userRuleSubscriptions()
                                   : Future<std::optional<QList<UserRuleSubscription>>>::ready(std::nullopt);
            };
            auto request = std::make_shared<ProxyConfigRequest>(sources);
            Future<ProxyConfigBuildResult> built
                = request->build(std::move(node), std::move(caps), std::move(session), std::move(laneSplit), std::move(rules));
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
        n.tun = withTun ? tunSession.get() : nullptr;
        n.egress = transactionalEgress;
        n.teardownDesktopNetworking = [this](TunnelMode mode, bool tunActive, OwnedPorts) {
            // Whether the core's HTTP listener still answered when the desktop's networking went back.
            const int fd = connectTo(uint16_t(local.httpPort));
            if (fd >= 0)
                ::close(fd);
            desktopTeardowns.append({ mode, tunActive, fd >= 0 });
            return Future<void>::ready();
        };
        n.refreshOutboundFamily = [this] {
            ++outboundRefreshes;
            if (outboundRefreshFails)
                throw AppError(QStringLiteral("rule_format"), QStringLiteral("outbound_family is not an object"));
        };
        n.currentRules = [this] { return rulesInForce; };
        n.diffPanelTags = [this](const AirportRuleSnapshot& rules) { geoDiffs.append(rules); };
        return ConnectSequence(std::move(n), clock);
    }

    NodeSwitchResult connectNode(ConnectSequence& seq, const ServerNode& node, int limitMs = 40000)
    {
        Future<NodeSwitchResult> result = seq.connectGuarded(node, false, QStringLiteral("cs-test"), std::nullopt, std::nullopt);
        EXPECT_TRUE(waitUntilReady(result, limitMs));
        return result.isReady() && !result.hasError() ? result.result() : NodeSwitchResult {};
    }

    // A shadowsocks node at a running ss-server (on the reserved port unless given another).
    ServerNode shadowsocksNode(
        ChildProcessHolder& holder, const ReservedPort* at = nullptr, const QString& name = QStringLiteral("Loopback%20SS"))
    {
        const std::string server = requireProgram("ss-server", "shadowsocks-libev");
        const uint16_t ssPort = (at ? *at : reserved).port();
        const std::string conf = dir.write("ss-" + std::to_string(ssPort) + ".json",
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
            = parseShareLinks(QStringLiteral("ss://%1@127.0.0.1:%2#%3").arg(QString::fromLatin1(userInfo)).arg(ssPort).arg(name));
        if (nodes.size() != 1)
            throw std::runtime_error("the share link did not give one node");
        return nodes.first();
    }

    CoreInstall core;
    std::shared_ptr<FakePreferencesStore> store = std::make_shared<FakePreferencesStore>();
    SettingsService settings { fakePreferencesSource(store) };
    FakeCorePorts ports;
    // Set before SetUp to replace the fake routing port.
    // The routing rules of the tests that route by them; none routes nothing.
    std::shared_ptr<RoutingCorePort> routingPort;
    FakeProcessMemory memory;
    std::unique_ptr<KilnFfiBindings> bindings;
    std::unique_ptr<KilnCoreService> service;
    LocalProxySettings local;
    ConnectionErrorState errors { Clock::instance() };
    ConnectionLifecycle lifecycle;
    FakeTunBypassSources tunSources;
    std::unique_ptr<CoreTunSessionHost> tunHost;
    std::unique_ptr<CoreTunBindings> tunBindings;
    std::unique_ptr<DesktopTunSession> tunSession;
    std::optional<OwnedPorts> enabledPorts;
    bool systemProxyFails = false;
    QStringList journal;
    QList<EntryFailureReport> failures;
    struct DesktopTeardown {
        TunnelMode mode;
        bool tunActive;
        bool coreStillUp;
    };
    QList<DesktopTeardown> desktopTeardowns;
    int outboundRefreshes = 0;
    bool outboundRefreshFails = false;
    std::optional<AirportRuleSnapshot> rulesInForce;
    // The transactional in-place switch the sequence tries; none by default.
    TransactionalEgress* transactionalEgress = nullptr;
    QList<AirportRuleSnapshot> geoDiffs;
    TempDir dir;
    ReservedPort reserved;
    EchoServer echo;
};

inline void expectEcho(int fd, const std::string& payload)
{
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, payload));
    EXPECT_EQ(readN(fd, payload.size()), payload);
    ::close(fd);
}
