#include "app/presenters/display_latency.h"
#include "app/presenters/shell_node_actions.h"
#include "tests/support/drive.h"
#include "tests/support/fake_shell_connection.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

// "connected", "error", ... for readable expectations.
QString shellNodeActionsTestStatusName(ShellStatus status)
{
    return toString(status).mid(QStringLiteral("ShellStatus.").size());
}

class ShellNodeActionsTest : public VirtualTimeTest {
protected:
    ShellNodeActionsTest()
        : rig(clock())
    {
        ShellNodeActions::Neighbours n;
        n.clock = &clock();
        n.runBatch = [this](std::shared_ptr<QList<ServerNode>> list, LatencyTest::ResultCallback onResult) {
            ++batches;
            if (failBatch)
                return Future<void>::failed(std::make_exception_ptr(AppError(QStringLiteral("core"), QStringLiteral("core not loaded"))));
            for (ServerNode& node : *list) {
                node.probe().latencyMs = latencies.value(node.name(), -1);
                if (onResult)
                    onResult(node, node.probe().latencyMs);
            }
            return Future<void>::ready();
        };
        n.pickFastest = [](const QList<ServerNode>& list) { return pickFastestNode(list); };
        n.displayLatency = [](const ServerNode& node) { return node.probe().latencyMs; };
        n.tunnelNode = [this] { return rig.tunnel.connected ? rig.tunnel.lastConnectedNode : std::nullopt; };
        n.tunnelConnected = [this] { return rig.tunnel.connected; };
        n.setLastUsedNode = [this](const QString& name) {
            lastUsed = name;
            return Future<bool>::ready(true);
        };
        n.takePendingTunReconnect = [this](std::function<bool()> stillWanted) {
            ++takes;
            if (!stillWanted())
                return Future<std::optional<Json>>::ready(std::nullopt);
            std::optional<Json> taken = std::move(pending);
            pending.reset();
            return Future<std::optional<Json>>::ready(std::move(taken));
        };
        n.tunnelMode = [this] { return rig.tunnel.tunnelMode; };
        n.setTunnelMode = [this](TunnelMode mode) {
            rig.tunnel.tunnelMode = mode;
            return Future<bool>::ready(true);
        };
        n.restoreRouteMode = [this](std::optional<RouteMode> mode) { restoredRoute = mode; };
        actions = std::make_unique<ShellNodeActions>(*rig.nodes, *rig.presenter, *rig.mixin, rig.texts.texts(), n);
    }

    void setList(const QList<ServerNode>& list)
    {
        rig.nodes->setNodes(list);
        rig.nodes->setCurrentNode(list.first());
    }

    ShellConnectionRig rig;
    std::unique_ptr<ShellNodeActions> actions;
    QHash<QString, qint64> latencies;
    bool failBatch = false;
    int batches = 0;
    int takes = 0;
    std::optional<QString> lastUsed;
    std::optional<Json> pending;
    std::optional<std::optional<RouteMode>> restoredRoute;
    ServerNode a = shellTestNode(QStringLiteral("A"), QStringLiteral("10.0.0.1"), 443);
    ServerNode b = shellTestNode(QStringLiteral("B"), QStringLiteral("10.0.0.2"), 443);
    ServerNode c = shellTestNode(QStringLiteral("C"), QStringLiteral("10.0.0.3"), 8443);
};

TEST_F(ShellNodeActionsTest, TheLatencyToastSaysHowManyNodesAnswered)
{
    struct Case {
        QHash<QString, qint64> latencies;
        ShellToastKind kind;
        const char* text;
    };
    const Case cases[] = {
        { {}, ShellToastKind::warning, "Latency test completed (0/3)" },
        { { { u"A"_s, 40 } }, ShellToastKind::info, "Latency test completed (1/3)" },
        { { { u"A"_s, 40 }, { u"B"_s, 0 }, { u"C"_s, 90 } }, ShellToastKind::success, "Latency test completed (3/3)" },
    };
    setList({ a, b, c });
    for (const Case& row : cases) {
        latencies = row.latencies;
        rig.texts.toasts.clear();
        drive(clock(), actions->testLatency());
        ASSERT_EQ(rig.texts.toasts.size(), 1);
        EXPECT_EQ(rig.texts.toasts.first().kind, row.kind);
        EXPECT_EQ(rig.texts.toasts.first().text, QString::fromUtf8(row.text));
        EXPECT_FALSE(actions->latencyTestRunning());
    }
    // The shell's list holds the measured latencies.
    EXPECT_EQ(rig.nodes->nodes()->at(2).probe().latencyMs, 90);
}

TEST_F(ShellNodeActionsTest, AFailedLatencyTestShowsItsTraceAndAnEmptyListWarns)
{
    drive(clock(), actions->testLatency());
    ASSERT_EQ(rig.texts.toasts.size(), 1);
    EXPECT_EQ(rig.texts.toasts.first().text, u"No servers available"_s);
    EXPECT_EQ(batches, 0);

    setList({ a });
    failBatch = true;
    drive(clock(), actions->testLatency());
    EXPECT_EQ(rig.texts.toasts.last().kind, ShellToastKind::error);
    EXPECT_EQ(rig.texts.toasts.last().text, u"Latency test failed: presented\nTrace ID: trace-latency-test"_s);
    EXPECT_FALSE(actions->latencyTestRunning());
}

TEST_F(ShellNodeActionsTest, SmartConnectTestsOnlyWhenTheLastTestIsOlderThan90s)
{
    setList({ a, b, c });
    latencies = { { u"A"_s, 80 }, { u"B"_s, 20 }, { u"C"_s, 50 } };
    drive(clock(), actions->smartConnect());
    EXPECT_EQ(batches, 1);
    ASSERT_FALSE(rig.tunnel.connectedNodes.isEmpty());
    EXPECT_EQ(rig.tunnel.connectedNodes.last().name(), u"B"_s);
    EXPECT_EQ(shellNodeActionsTestStatusName(rig.presenter->status()), u"connected"_s);
    EXPECT_EQ(rig.texts.toasts.first().text, u"Testing latency"_s);
    EXPECT_EQ(rig.texts.toasts.last().kind, ShellToastKind::success);
    EXPECT_EQ(rig.texts.toasts.last().text, u"Smart Connect: B (20\u00a0ms)"_s);

    clock().advance(Duration(89000));
    drive(clock(), actions->smartConnect());
    EXPECT_EQ(batches, 1);
    clock().advance(Duration(2000));
    drive(clock(), actions->smartConnect());
    EXPECT_EQ(batches, 2);
}

TEST(ShellNodeActionsProcess, TheToastNamesTheLatencyTheNodeRowsShow)
{
    // A loopback node answers in 0 ms; its row shows 1 ms, and so must the toast.
    const ShellNodeActions::Neighbours n = ShellNodeActions::Neighbours::forProcess();
    ServerNode node(u"127.0.0.1"_s, u"n"_s, 443, u"ss"_s, Json::object());
    for (const auto& [measured, shown] : { std::pair<qint64, qint64> { 0, 1 }, { 87, 87 } }) {
        node.probe().latencyMs = measured;
        EXPECT_EQ(n.displayLatency(node), std::optional<qint64>(shown)) << measured;
        EXPECT_EQ(n.displayLatency(node), displayLatencyOf(node));
    }
    node.probe().latencyMs = -1;
    EXPECT_EQ(n.displayLatency(node), std::nullopt);
}

TEST_F(ShellNodeActionsTest, SmartConnectStandsBackWhenTheUserChoseAnotherNodeDuringTheTest)
{
    setList({ a, b });
    latencies = { { u"A"_s, 80 }, { u"B"_s, 20 } };
    ShellNodeActions::Neighbours n;
    n.clock = &clock();
    Completer<void> batch;
    std::shared_ptr<QList<ServerNode>> tested;
    n.runBatch = [&](std::shared_ptr<QList<ServerNode>> list, LatencyTest::ResultCallback) {
        tested = list;
        return batch.future();
    };
    n.pickFastest = [](const QList<ServerNode>& list) { return pickFastestNode(list); };
    ShellNodeActions slow(*rig.nodes, *rig.presenter, *rig.mixin, rig.texts.texts(), n);
    Future<void> smart = slow.smartConnect();
    EXPECT_TRUE(slow.latencyTestRunning());
    rig.nodes->setCurrentNode(b);
    // The test found B fastest, but the user's own choice stands.
    (*tested)[1].probe().latencyMs = 20;
    batch.complete();
    drive(clock(), smart);
    EXPECT_TRUE(rig.tunnel.connectedNodes.isEmpty());
}

TEST_F(ShellNodeActionsTest, ChoosingTheConnectedNodeStillConnectsAndRemembersIt)
{
    setList({ a, b });
    EXPECT_TRUE(drive(clock(), actions->selectNode(a)));
    EXPECT_EQ(lastUsed, u"A"_s);
    EXPECT_TRUE(drive(clock(), actions->selectNode(a)));
    ASSERT_EQ(rig.tunnel.connectedNodes.size(), 2);
    EXPECT_TRUE(drive(clock(), actions->selectNode(b)));
    EXPECT_EQ(rig.tunnel.connectedNodes.last().name(), u"B"_s);
    EXPECT_EQ(rig.nodes->currentNode()->name(), u"B"_s);
}

TEST_F(ShellNodeActionsTest, WhileASwitchRunsTheCardsNodeIsTheOneBeingSwitchedTo)
{
    setList({ a, b });
    ASSERT_TRUE(drive(clock(), actions->selectNode(a)));
    EXPECT_FALSE(actions->switchingTo());
    rig.tunnel.hold = true;
    Future<bool> switching = actions->selectNode(b);
    advance(Duration(0));
    ASSERT_TRUE(actions->switchingTo());
    EXPECT_EQ(actions->switchingTo()->name(), u"B"_s);
    rig.tunnel.pending->complete(NodeSwitchResult { true, false, std::nullopt, false, false });
    rig.tunnel.connected = true;
    rig.tunnel.lastConnectedNode = b;
    EXPECT_TRUE(drive(clock(), switching));
    EXPECT_FALSE(actions->switchingTo());
    EXPECT_EQ(rig.nodes->currentNode()->name(), u"B"_s);
}

TEST_F(ShellNodeActionsTest, APendingTunRequestReconnectsItsNodeOnce)
{
    setList({ a, c, b });
    pending = Json { { "createdAt", 1 }, { "airportId", "tenant" }, { "address", "10.0.0.3" }, { "protocol", "ShadowSocks" },
        { "name", "other" }, { "port", "8443" }, { "tunnelMode", "proxy_only" }, { "routeMode", "global" } };
    EXPECT_TRUE(drive(clock(), actions->restorePendingTunReconnect([] { return true; })));
    EXPECT_TRUE(actions->pendingTunReconnectHandled());
    EXPECT_EQ(rig.tunnel.tunnelMode, TunnelMode::proxyOnly);
    ASSERT_TRUE(restoredRoute);
    EXPECT_EQ(*restoredRoute, RouteMode::global);
    ASSERT_EQ(rig.tunnel.connectedNodes.size(), 1);
    EXPECT_EQ(rig.tunnel.connectedNodes.first().name(), u"C"_s);
    EXPECT_EQ(rig.sessionLog.first(), u"start:automatic_connect"_s);
    EXPECT_FALSE(drive(clock(), actions->restorePendingTunReconnect([] { return true; })));
    EXPECT_EQ(takes, 1);
}

TEST_F(ShellNodeActionsTest, APendingTunRequestIsLeftAloneWhileTheTicketDoesNotHold)
{
    setList({ a });
    pending = Json { { "address", "10.0.0.1" }, { "protocol", "shadowsocks" }, { "port", 443 } };
    bool holds = false;
    EXPECT_FALSE(drive(clock(), actions->restorePendingTunReconnect([&] { return holds; })));
    EXPECT_EQ(takes, 0);
    EXPECT_FALSE(actions->pendingTunReconnectHandled());

    // Without a stored request the restore is done with nothing to do; a connected tunnel
    // skips it.
    holds = true;
    pending.reset();
    EXPECT_FALSE(drive(clock(), actions->restorePendingTunReconnect([&] { return holds; })));
    EXPECT_TRUE(actions->pendingTunReconnectHandled());
    EXPECT_TRUE(rig.tunnel.connectedNodes.isEmpty());
}

TEST_F(ShellNodeActionsTest, APendingTunRequestFallsBackToTheNodesName)
{
    setList({ a, b });
    pending = Json { { "address", "192.0.2.1" }, { "protocol", "shadowsocks" }, { "name", "B" }, { "port", "not a number" } };
    EXPECT_TRUE(drive(clock(), actions->restorePendingTunReconnect([] { return true; })));
    EXPECT_EQ(rig.tunnel.connectedNodes.last().name(), u"B"_s);
    EXPECT_FALSE(restoredRoute->has_value()); // an unknown route mode reloads the stored one
}

} // namespace
