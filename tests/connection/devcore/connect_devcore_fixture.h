#pragma once

// A core service over devcore with fake ports and the real settings, the connect sequence
// over it, a shadowsocks node served by Debian's ss-server and a loopback echo server; for
// the tests that connect through the real core.

#include "app/connection/connect_sequence.h"
#include "app/connection/tunnel.h"
#include "app/core/kiln_core_service.h"
#include "app/diagnostics/secure_logger.h"
#include "app/nodes/core_routing_hooks.h"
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
                  sources.routingHooks = routingRulesHooks();
                  sources.ruleSubscriptions = [this] { return ruleSubscriptionsForConfig(*service); };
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
    // Set before SetUp to replace the fake routing port.
    std::shared_ptr<CoreRoutingPort> routingPort;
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

inline void expectEcho(int fd, const std::string& payload)
{
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, payload));
    EXPECT_EQ(readN(fd, payload.size()), payload);
    ::close(fd);
}
