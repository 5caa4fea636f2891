// The shell's connection objects end to end: the node list loaded from the service double's
// "user.sub", a node chosen, the connection flow connecting through the development core to
// Debian's ss-server, bytes through the local SOCKS listener, the presenter's status and
// statistics, and the disconnect.

#include "app/connection/connection_mixin.h"
#include "app/connection/tunnel.h"
#include "app/core/kiln_core_service.h"
#include "app/log/connection_session_tracker.h"
#include "app/log/secure_logger.h"
#include "app/nodes/node_subscription_service.h"
#include "app/nodes/subscription_sources.h"
#include "app/presenters/shell_connection_presenter.h"
#include "app/presenters/shell_node_actions.h"
#include "app/presenters/shell_node_list.h"
#include "app/storage/session_cache.h"
#include "app/storage/settings_service.h"
#include "app/transport/developer_configuration.h"

#include "loopback.h"
#include "tests/core/core_test_support.h"
#include "tests/support/await_task.h"
#include "tests/support/dev_service_api_client.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/devcore_tunnel.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/fake_shell_connection.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <unistd.h>

using namespace loopback;

using namespace Qt::StringLiterals;

namespace {

// "connected", "error", ... for readable expectations.
QString statusName(ShellStatus status)
{
    // Cuts the type prefix by its length, 12 characters: "ShellStatus.connected" becomes
    // "connected".
    return toString(status).mid(QStringLiteral("ShellStatus.").size());
}

// Wires the shell's node list, presenter, connection flow and node actions to a running core and
// the service double. The settings, secure storage and texts are test doubles, and the objects
// reach one another through lambdas that read the fixture's members when called.
class ShellConnectionThroughDevcore : public DevServiceSuite<testing::Test, 30> {
protected:
    void SetUp() override
    {
        DevServiceSuite::SetUp();
        // A base SetUp that stops early returns here like any other call, so this function has to
        // check for it and leave before using the service.
        if (setUpStopped())
            return;
        client = std::make_unique<DevServiceApiClient>(*service, QStringLiteral("dev-shell-connection"));
        // The order matters: bootstrap is tried only once the client has signed in.
        ASSERT_TRUE(client->signedIn() && client->bootstrap()) << "no session or no bootstrap";
        const std::string ssServer = requireProgram("ss-server", "shadowsocks-libev");
        // The server's configuration and the port polled below both come from the service double,
        // so the server started here should be the one that the account's node list points to.
        ss.emplace(ssServer, std::vector<std::string> { "-c", service->stateFile(QStringLiteral("ss-server.json")).toStdString() });
        const uint16_t ssPort = uint16_t(service->port("shadowsocks"));
        // A started process is not yet a listening one, so this retries until a connect succeeds
        // and closes that trial socket at once.
        ASSERT_TRUE(waitUntil([&] {
            const int fd = connectTo(ssPort);
            if (fd < 0)
                return false;
            ::close(fd);
            return true;
        })) << "ss-server did not come up";

        ASSERT_TRUE(waitUntilReady(settings.load()));
        // The stored settings are loaded before the mode is changed, and both are finished before
        // the core starts, because it is started from these settings.
        ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
        ASSERT_TRUE(devcore.start(settings));
        // Borrowed pointers; devcore keeps ownership. They are set before buildShell so that the
        // lambdas made there find them when called.
        kiln = devcore.kiln.get();
        tunnel = devcore.tunnel.get();
        buildShell();
    }

    // Runs before the members are destroyed, so the core stops while the settings and shell
    // objects still exist.
    void TearDown() override { devcore.stop(); }

    // Builds in order of dependence: the presenter takes the node list, the connection flow takes
    // the presenter, and the actions take all three. The members are declared in the same order,
    // so they are destroyed in reverse and no object outlives one it refers to.
    void buildShell()
    {
        NodeSubscriptionService::Dependencies deps;
        deps.sessions = &sessionCache;
        deps.storage = &storage;
        deps.airportId = [] { return QStringLiteral("AIRPORT_3B71E9D04A62"); };
        deps.transportMode = QStringLiteral("v3-required");
        deps.rawSubscriptionSource = [this](bool force) { return client->rawSubscriptionSource(force); };
        deps.preferences = [this] { return Future<std::shared_ptr<PreferencesStore>>::ready(prefs); };
        // A fixed value instead of a random one keeps whatever is derived from it the same on each
        // run.
        deps.random = [] { return 0.5; };
        nodeService = std::make_unique<NodeSubscriptionService>(deps);

        ShellNodeList::Neighbours ln;
        ln.fetchNodes = [this](bool force) { return nodeService->fetchNodes(force); };
        ln.clearCache = [this] { return toFuture(nodeService->clearCache(true)); };
        ln.fastLoad = [this] { return nodeService->fastLoad(); };
        ln.sessionGeneration = [this] { return qint64(sessionCache.generation()); };
        // Must match the airportId given to the subscription service above, so that both objects
        // speak of the same tenant.
        ln.tenantId = [] { return QStringLiteral("AIRPORT_3B71E9D04A62"); };
        ln.lastUsedNodeName = [this] { return settings.lastUsedNode(); };
        nodes = std::make_unique<ShellNodeList>(texts.texts(), ln);

        ShellConnectionPresenter::Neighbours pn;
        pn.trafficRates = [this] {
            const std::pair<double, double> downUp = kiln->trafficRates();
            // The core's pair is download first, while this neighbour hands over upload first,
            // hence the swap: (5, 2) from the core goes on as (2, 5). Without it the two rates
            // would trade places.
            return Future<std::pair<double, double>>::ready(std::make_pair(downUp.second, downUp.first));
        };
        pn.cleanupPending = [this] { return kiln->cleanupPending(); };
        pn.tunnelMode = [this] { return settings.tunnelMode(); };
        pn.storeHistory = [this](ConnectionHistoryEntry entry) { return settings.addConnectionHistory(entry); };
        presenter = std::make_unique<ShellConnectionPresenter>(*nodes, texts.texts(), pn);

        ConnectionMixin::Neighbours mn;
        mn.connectNode = [this](ServerNode node, std::optional<QString> id, bool user, RouteMode route) {
            return tunnel->connectNode(std::move(node), std::move(id), user, route);
        };
        mn.isConnected = [this] { return tunnel->isConnected(); };
        mn.disconnect = [this] { return tunnel->disconnect(); };
        // The node and route are ignored; the tunnel answers for its own state.
        mn.mayOutlastUiTimeout = [this](const ServerNode&, RouteMode) { return tunnel->mayOutlastUiTimeout(); };
        mn.cleanupPending = [this] { return kiln->cleanupPending(); };
        // This and the next answer false at once, whatever the duration, so a flow that asks about
        // cleanup is told it has not settled and the test does not wait.
        mn.awaitCleanupSettled = [](Duration) { return Future<bool>::ready(false); };
        mn.awaitCleanupConfirmed = [](Duration) { return Future<bool>::ready(false); };
        mn.lastConnectedNode = [this] { return tunnel->lastConnectedNode(); };
        mn.lastError = [this] { return kiln->lastError(); };
        mn.appliedRouteMode = [this] { return kiln->appliedRouteMode(); };
        mn.tunnelMode = [this] { return settings.tunnelMode(); };
        mn.fetchNodes = [this] { return nodeService->fetchNodes(false); };
        mn.sessions = &sessions;
        mn.recordSessionEvent = [this](std::shared_ptr<ConnectionSession>, TelemetryEventType type, const QString& outcome,
                                    std::optional<qint64>, std::optional<QString>) {
            // Other event types are dropped, so the log holds successful connects and, from
            // failSession, failures.
            if (type == TelemetryEventType::connectionSessionConnected)
                sessionLog.append(outcome);
        };
        mn.failSession = [this](std::shared_ptr<ConnectionSession>, const QString& outcome, std::optional<QString>) {
            // The prefix keeps failures apart from connects: an outcome "timeout" is logged as
            // "failed:timeout".
            sessionLog.append(QStringLiteral("failed:") + outcome);
            return true;
        };
        mixin = std::make_unique<ConnectionMixin>(*presenter, mn);

        ShellNodeActions::Neighbours an;
        an.tunnelNode = [this] { return kiln->currentNode(); };
        an.setLastUsedNode = [this](const QString& name) { return settings.setLastUsedNode(name); };
        actions = std::make_unique<ShellNodeActions>(*nodes, *presenter, *mixin, texts.texts(), an);
    }

    std::unique_ptr<DevServiceApiClient> client;
    // Owned by the fixture, so the server runs through the whole test and ends with it.
    std::optional<testsupport::ChildProcess> ss;
    std::shared_ptr<FakePreferencesStore> store = std::make_shared<FakePreferencesStore>();
    // Built from store, which therefore has to be declared first. The subscription service uses
    // the separate prefs store, so the two do not see each other's keys.
    SettingsService settings { fakePreferencesSource(store) };
    DevcoreTunnel devcore;
    KilnCoreService* kiln = nullptr;
    Tunnel* tunnel = nullptr;

    SessionCache sessionCache;
    FakeSecureStorage storage;
    std::shared_ptr<FakePreferencesStore> prefs = std::make_shared<FakePreferencesStore>();
    std::unique_ptr<NodeSubscriptionService> nodeService;
    RecordingShellTexts texts;
    ConnectionSessionTracker sessions;
    QStringList sessionLog;
    std::unique_ptr<ShellNodeList> nodes;
    std::unique_ptr<ShellConnectionPresenter> presenter;
    std::unique_ptr<ConnectionMixin> mixin;
    std::unique_ptr<ShellNodeActions> actions;
    EchoServer echo;
};

TEST_F(ShellConnectionThroughDevcore, AChosenNodeOfTheAccountCarriesBytesAndTheShellFollows)
{
    const Future<NodeLoadResult> loading = nodes->loadNodes(true);
    ASSERT_TRUE(waitUntilReady(loading, 60000));
    ASSERT_TRUE(loading.result().hasNodes) << texts.scenarios.join(QStringLiteral(", ")).toStdString();
    // Held as a copy, so it does not depend on the list after the loop. With several shadowsocks
    // nodes the last one wins, as the loop does not stop at a match.
    std::optional<ServerNode> shadowsocks;
    for (const ServerNode& node : *nodes->nodes()) {
        if (node.protocol() == QLatin1String("shadowsocks"))
            shadowsocks = node;
    }
    ASSERT_TRUE(shadowsocks) << "the demo subscription has no shadowsocks node";

    // Selecting is what connects: nothing else in this test starts the tunnel, and the future's
    // result tells whether it came up.
    const Future<bool> choosing = actions->selectNode(*shadowsocks);
    ASSERT_TRUE(waitUntilReady(choosing, 60000));
    ASSERT_TRUE(choosing.result()) << presenter->statusText().toStdString() << " / " << kiln->lastError().value_or(QString()).toStdString();
    EXPECT_EQ(statusName(presenter->status()), u"connected"_s);
    EXPECT_EQ(presenter->statusText(), u"Connected "_s + shadowsocks->name() + u" (Rule)"_s);
    // Comparing the whole list proves one connect and no failed session before it.
    EXPECT_EQ(sessionLog, QStringList { u"connected"_s });
    EXPECT_EQ(settings.lastUsedNode(), shadowsocks->name());

    // The first tick takes the core's counters as its baseline; bytes then move the figures.
    EXPECT_TRUE(waitUntilTrue([&] { return presenter->traffic().uptimeSeconds >= 1; }, 10000));
    // The echo server returns what it gets, so one payload moves both the upload and the download
    // totals.
    const std::string payload(400000, 's');
    const int fd = socksConnect(uint16_t(devcore.local.socksPort), "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, payload));
    EXPECT_EQ(readN(fd, payload.size()), payload);
    ::close(fd);
    // The totals follow the presenter's ticks and lag behind the transfer, so they are polled for
    // up to 10 seconds.
    EXPECT_TRUE(waitUntilTrue([&] { return presenter->downloadTotalMb() > 0 && presenter->uploadTotalMb() > 0; }, 10000))
        << "up " << presenter->uploadTotalMb() << " down " << presenter->downloadTotalMb();

    // The same toggle serves both directions; pressed while connected, it disconnects.
    const Future<void> pressing = mixin->toggleConnection();
    ASSERT_TRUE(waitUntilReady(pressing, 20000));
    EXPECT_EQ(statusName(presenter->status()), u"disconnected"_s);
    EXPECT_FALSE(presenter->busy());
    EXPECT_FALSE(kiln->connected());
    EXPECT_LT(connectTo(uint16_t(devcore.local.socksPort)), 0) << "the listener must be gone after the disconnect";
    // Asserted, not just expected, because first() on an empty list is undefined. The entry gets
    // here through the presenter's storeHistory neighbour.
    ASSERT_FALSE(settings.connectionHistory().isEmpty());
    EXPECT_EQ(settings.connectionHistory().first().nodeName, shadowsocks->name());
    // The stored figure must be above zero, which shows that the traffic counted during the
    // session reached its history entry.
    EXPECT_GT(settings.connectionHistory().first().downloadMb, 0);
}

} // namespace
