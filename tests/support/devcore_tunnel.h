#pragma once

// The tunnel of the running client over the development core: the core service with fake
// platform ports and the test's settings, the connect and disconnect sequences and the tunnel
// over them, on free local proxy ports. For the tests that connect through devcore.

#include "app/connection/connect_sequence.h"
#include "app/connection/disconnect_sequence.h"
#include "app/connection/tunnel.h"
#include "app/core/kiln_core_service.h"
#include "app/log/secure_logger.h"
#include "app/storage/settings_service.h"
#include "tests/core/core_test_support.h"
#include "tests/support/fake_core_ports.h"
#include "tests/support/fake_process_memory.h"

#include <QTcpServer>

#include <memory>

class DevcoreTunnel {
public:
    // Loads devcore and builds the chain over settings; false when the core could not load.
    bool start(SettingsService& settings)
    {
        m_settings = &settings;
        bindings = core.loaded();
        if (!bindings)
            return false;
        KilnCoreNeighbours n;
        n.bindings = bindings.get();
        n.settings = &settings;
        n.secureLogger = &SecureLogger::instance();
        n.memory = &memory;
        n.paths = { core.executableDir(), core.appDataDir(), core.appDataDir() + QStringLiteral("/cwd"),
            core.appDataDir() + QStringLiteral("/tmp") };
        ports.installInto(n);
        kiln = std::make_unique<KilnCoreService>(n, nullptr);
        local.socksPort = freePort();
        local.httpPort = freePort();

        ConnectSequence::Neighbours c;
        c.core = kiln.get();
        c.localProxy = [this] { return local; };
        c.buildConfig = [this](ServerNode node, std::optional<Json> caps, std::optional<QString> session,
                            std::optional<AirportRuleSnapshot> rules, std::optional<LaneSplitPlan> laneSplit) {
            ProxyConfigSources sources;
            sources.core = kiln.get();
            sources.settings = m_settings;
            auto request = std::make_shared<ProxyConfigRequest>(sources);
            Future<ProxyConfigBuildResult> built
                = request->build(std::move(node), std::move(caps), std::move(session), std::move(laneSplit), std::move(rules));
            built.onReady([request] {});
            return built;
        };
        c.enableSystemProxy = [](OwnedPorts) { return Future<void>::ready(); };
        c.journal = [](const QString&, const QString&) {};
        c.errors = &errors;
        c.lifecycle = &lifecycle;
        sequence = std::make_unique<ConnectSequence>(std::move(c));
        teardown = std::make_unique<DisconnectSequence>(*kiln);
        tunnel = std::make_unique<Tunnel>(Tunnel::Neighbours { kiln.get(), sequence.get(), teardown.get(), {},
            [this](const QString& name) { return m_settings->setLastUsedNode(name); }, &lifecycle });
        return true;
    }

    // Brings a connected core down (the listeners close).
    void stop()
    {
        if (kiln && kiln->connected())
            waitUntilReady(kiln->runDisconnectCleanup(), 15000);
    }

    static int freePort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

    CoreInstall core;
    FakeCorePorts ports;
    FakeProcessMemory memory;
    std::unique_ptr<KilnFfiBindings> bindings;
    std::unique_ptr<KilnCoreService> kiln;
    LocalProxySettings local;
    ConnectionErrorState errors { Clock::instance() };
    ConnectionLifecycle lifecycle;
    std::unique_ptr<ConnectSequence> sequence;
    std::unique_ptr<DisconnectSequence> teardown;
    std::unique_ptr<Tunnel> tunnel;

private:
    SettingsService* m_settings = nullptr;
};
