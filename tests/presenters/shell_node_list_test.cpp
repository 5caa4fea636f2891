#include "app/nodes/subscription_access_exception.h"
#include "app/nodes/subscription_fetch_superseded.h"
#include "app/presenters/node_equivalence.h"
#include "app/presenters/shell_node_list.h"
#include "tests/support/drive.h"
#include "tests/support/fake_shell_connection.h"
#include "tests/support/fixtures.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

ServerNode withId(const QString& name, const QString& server, Json id)
{
    Json options = Json::object();
    options["node_id"] = std::move(id);
    return shellTestNode(name, server, 8388, options);
}

// The node service as the list sees it: every fetch and cache read waits for the test.
struct ScriptedNodeService {
    int clears = 0;
    int forcedFetches = 0;
    int plainFetches = 0;
    int cacheReads = 0;
    QList<Completer<QList<ServerNode>>> fetches;
    std::optional<FastLoadResult> cached;
    qint64 generation = 1;
    QString tenant = QStringLiteral("tenant");
    std::optional<QString> lastUsed;
    int coalescedRequests = 0;
    int logouts = 0;
    bool authInvalid = false;
    bool connected = true;
    std::optional<Completer<bool>> disconnect;
    int disconnects = 0;
    QStringList revoked;

    ShellNodeList::Neighbours neighbours(VirtualClock& clock, ConnectionLifecycle& lifecycle)
    {
        ShellNodeList::Neighbours n;
        n.clock = &clock;
        n.fetchNodes = [this](bool force) {
            ++(force ? forcedFetches : plainFetches);
            fetches.append(Completer<QList<ServerNode>>());
            return fetches.last().future();
        };
        n.clearCache = [this] {
            ++clears;
            return Future<void>::ready();
        };
        // As the service's fast load: the cached list, else an unforced fetch.
        n.fastLoad = [this, fetch = n.fetchNodes] {
            ++cacheReads;
            if (cached)
                return Future<FastLoadResult>::ready(*cached);
            const Future<QList<ServerNode>> fetching = fetch(false);
            Completer<FastLoadResult> done;
            fetching.onReady([fetching, done]() mutable {
                if (fetching.hasError())
                    done.fail(fetching.error());
                else
                    done.complete(FastLoadResult { fetching.result(), false });
            });
            return done.future();
        };
        n.sessionGeneration = [this] { return generation; };
        n.tenantId = [this] { return tenant; };
        n.lastUsedNodeName = [this] { return lastUsed; };
        n.requestCoalescedRefresh = [this] { ++coalescedRequests; };
        n.isAuthInvalid = [this](const std::exception_ptr&) { return authInvalid; };
        n.onLogout = [this] { ++logouts; };
        n.disconnect = [this] {
            ++disconnects;
            if (disconnect)
                return disconnect->future();
            connected = false;
            return Future<bool>::ready(true);
        };
        n.isConnected = [this] { return connected; };
        n.lifecycle = &lifecycle;
        n.presentRevoked = [this](const QString& text) { revoked.append(text); };
        return n;
    }
};

class ShellNodeListTest : public VirtualTimeTest {
protected:
    ShellNodeListTest()
        : list(texts.texts(), service.neighbours(clock(), lifecycle))
    {
    }

    RecordingShellTexts texts;
    ScriptedNodeService service;
    ConnectionLifecycle lifecycle;
    ShellNodeList list;
    ServerNode a = shellTestNode(QStringLiteral("A"), QStringLiteral("10.0.0.1"));
    ServerNode b = shellTestNode(QStringLiteral("B"), QStringLiteral("10.0.0.2"));
    ServerNode c = shellTestNode(QStringLiteral("C"), QStringLiteral("10.0.0.3"));
};

TEST_F(ShellNodeListTest, ASecondUnforcedLoadReturnsAtOnceWhileTheFirstApplies)
{
    Future<NodeLoadResult> first = list.loadNodes();
    Future<NodeLoadResult> second = list.loadNodes();
    ASSERT_TRUE(second.isReady());
    EXPECT_EQ(second.result().sequence, 2);
    EXPECT_FALSE(second.result().hasNodes);
    EXPECT_FALSE(second.result().failed);
    EXPECT_TRUE(list.nodesLoading());
    ASSERT_EQ(service.fetches.size(), 1);
    service.fetches[0].complete(QList<ServerNode> { a, b });
    const NodeLoadResult result = drive(clock(), first);
    EXPECT_EQ(result.sequence, 1);
    EXPECT_TRUE(result.hasNodes);
    EXPECT_FALSE(list.nodesLoading());
    ASSERT_TRUE(list.nodes());
    EXPECT_EQ(list.nodes()->size(), 2);
}

TEST_F(ShellNodeListTest, AForcedLoadWaitsForTheRunningOneAndThenFetchesAfresh)
{
    Future<NodeLoadResult> cached = list.loadNodes();
    Future<NodeLoadResult> forced = list.loadNodes(true);
    EXPECT_FALSE(forced.isReady());
    EXPECT_EQ(service.coalescedRequests, 1);
    EXPECT_EQ(service.clears, 0);
    service.fetches[0].complete(QList<ServerNode> { a });
    drive(clock(), cached);
    EXPECT_EQ(service.clears, 1);
    ASSERT_EQ(service.forcedFetches, 1);
    service.fetches[1].complete(QList<ServerNode> { a, b });
    const NodeLoadResult result = drive(clock(), forced);
    EXPECT_TRUE(result.hasNodes);
    EXPECT_EQ(list.nodes()->size(), 2);
}

TEST_F(ShellNodeListTest, TheFirstLoadSelectsTheLastUsedNodeElseTheFirst)
{
    service.lastUsed = QStringLiteral("B");
    service.cached = FastLoadResult { { a, b }, false };
    drive(clock(), list.loadNodes());
    ASSERT_TRUE(list.currentNode());
    EXPECT_EQ(list.currentNode()->name(), u"B"_s);

    ShellNodeList other(texts.texts(), service.neighbours(clock(), lifecycle));
    service.lastUsed.reset();
    drive(clock(), other.loadNodes());
    ASSERT_TRUE(other.currentNode());
    EXPECT_EQ(other.currentNode()->name(), u"A"_s);
}

TEST_F(ShellNodeListTest, TheSelectedNodeFollowsItsEquivalentUnlessTwoMatch)
{
    const ServerNode old = withId(QStringLiteral("Tokyo"), QStringLiteral("10.0.0.1"), 7);
    service.cached = FastLoadResult { { old, b }, false };
    drive(clock(), list.loadNodes());
    ASSERT_EQ(list.currentNode()->server(), u"10.0.0.1"_s);

    const ServerNode moved = withId(QStringLiteral("Tokyo 2"), QStringLiteral("10.9.9.9"), " 7 ");
    service.cached = FastLoadResult { { b, moved }, false };
    drive(clock(), list.loadNodes());
    EXPECT_EQ(list.currentNode()->server(), u"10.9.9.9"_s);

    const ServerNode twin = withId(QStringLiteral("Tokyo 3"), QStringLiteral("10.8.8.8"), 7);
    service.cached = FastLoadResult { { moved, twin }, false };
    drive(clock(), list.loadNodes());
    EXPECT_EQ(list.currentNode()->server(), u"10.9.9.9"_s);
}

TEST_F(ShellNodeListTest, AResultForAnotherTenantOrSessionIsDropped)
{
    service.cached = FastLoadResult { { a }, false };
    drive(clock(), list.loadNodes());
    for (const bool tenantSwitch : { true, false }) {
        Future<NodeLoadResult> loading = list.loadNodes(true);
        if (tenantSwitch)
            service.tenant = QStringLiteral("other");
        else
            ++service.generation;
        service.fetches.last().complete(QList<ServerNode> { b, c });
        const NodeLoadResult result = drive(clock(), loading);
        EXPECT_TRUE(result.failed);
        EXPECT_FALSE(result.hasNodes);
        EXPECT_EQ(list.nodes()->size(), 1);
        EXPECT_FALSE(list.nodesLoading());
    }
}

TEST_F(ShellNodeListTest, AReloadRedrawsOnlyWhenTheSampledNodesOrTheLengthChange)
{
    QList<ServerNode> eight;
    for (int i = 0; i < 8; ++i)
        eight.append(shellTestNode(QStringLiteral("N%1").arg(i), QStringLiteral("10.1.0.%1").arg(i)));
    service.cached = FastLoadResult { eight, false };
    drive(clock(), list.loadNodes());
    QSignalSpy rebuilds(&list, &ShellNodeList::changed);

    QList<ServerNode> unsampled = eight;
    unsampled[1] = shellTestNode(QStringLiteral("X"), QStringLiteral("10.2.0.1")); // 8/4 = 2, 4, 6 are sampled
    service.cached = FastLoadResult { unsampled, false };
    drive(clock(), list.loadNodes());
    EXPECT_EQ(rebuilds.count(), 2); // loading on and off, no redraw for the list itself

    QList<ServerNode> sampled = eight;
    sampled[4] = shellTestNode(QStringLiteral("Y"), QStringLiteral("10.2.0.4"));
    EXPECT_TRUE(nodeListChanged(sampled, eight));
    EXPECT_FALSE(nodeListChanged(unsampled, eight));
    EXPECT_TRUE(nodeListChanged(eight.mid(0, 7), eight));
    service.cached = FastLoadResult { eight.mid(0, 7), false };
    rebuilds.clear();
    drive(clock(), list.loadNodes());
    EXPECT_EQ(rebuilds.count(), 3);
}

TEST_F(ShellNodeListTest, NodeEquivalenceGoesByCoreIdThenIdentityKeyThenAddress)
{
    auto node = [](const char* name, const char* server, Json options, std::optional<QString> uuid = std::nullopt) {
        if (!options.contains("cipher"))
            options["cipher"] = "aes-256-gcm";
        ServerNodeExtras extras;
        extras.uuid = std::move(uuid);
        return ServerNode(QString::fromLatin1(server), QString::fromLatin1(name), 443, QStringLiteral("vless"), std::move(options), extras);
    };
    struct Case {
        ServerNode a;
        ServerNode b;
        bool equivalent;
    };
    const Case cases[] = {
        { node("x", "h1", { { "cored_id", "c1" }, { "node_id", 1 } }), node("y", "h2", { { "cored_id", " c1 " }, { "node_id", 2 } }),
            true },
        { node("x", "h1", { { "cored_id", "c1" } }), node("x", "h1", { { "cored_id", "c2" } }), false },
        { node("x", "h1", { { "cored_id", " " }, { "node_id", 5 } }), node("x", "h1", { { "node_id", "5" } }), true },
        { node("x", "h1", { { "nodeId", 5 } }), node("x", "h1", { { "node_id", 5 } }), false }, // different keys
        { node("x", "h1", { { "id", "9" } }), node("y", "h9", { { "id", 9 } }), true },
        { node("x", "h1", {}, QStringLiteral("u1")), node("y", "h1", {}, QStringLiteral("u1")), true },
        { node("x", "h1", {}, QStringLiteral("u1")), node("x", "h1", {}, QStringLiteral("u2")), false },
        { node("x", "h1", {}), node("x", "h1", {}), true },
        { node("x", "h1", {}), node("y", "h1", {}), false }, // no uuid: the names decide
        { node("x", "h1", {}), node("x", "h2", {}), false },
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(nodesEquivalent(cases[i].a, cases[i].b), cases[i].equivalent) << "row " << i;
    EXPECT_EQ(nodeIdentityKey(Json { { "node_id", "" }, { "nodeId", 3 } }), QStringLiteral("nodeId:3"));
    EXPECT_EQ(nodeIdentityKey(Json::object()), std::nullopt);
}

TEST_F(ShellNodeListTest, ARevokedSubscriptionDisconnectsEmptiesTheListAndShowsThePlanText)
{
    service.cached = FastLoadResult { { a, b }, false };
    drive(clock(), list.loadNodes());
    const int generation = lifecycle.generation();
    Future<NodeLoadResult> loading = list.loadNodes(true);
    service.fetches.last().failWith(SubscriptionAccessException(SubscriptionAccessReason::expired));
    const NodeLoadResult result = drive(clock(), loading);
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(service.disconnects, 1);
    EXPECT_TRUE(list.nodes() && list.nodes()->isEmpty());
    EXPECT_FALSE(list.currentNode());
    EXPECT_EQ(service.revoked, QStringList { u"Plan expired"_s });
    ASSERT_EQ(texts.toasts.size(), 1);
    EXPECT_EQ(texts.toasts.first().kind, ShellToastKind::warning);
    EXPECT_EQ(lifecycle.activeTeardowns(), 0);
    EXPECT_EQ(lifecycle.generation(), generation + 2);
}

TEST_F(ShellNodeListTest, AHangingDisconnectEndsTheRevokedTeardownAfter12s)
{
    service.disconnect.emplace();
    const Duration started = clock().monotonicNow();
    Future<void> teardown = list.revokedAccessTeardown(SubscriptionAccessException(SubscriptionAccessReason::quotaExceeded));
    clock().advance(Duration(11000));
    EXPECT_FALSE(teardown.isReady());
    EXPECT_EQ(lifecycle.activeTeardowns(), 1); // entitlement tickets refuse meanwhile
    drive(clock(), teardown);
    EXPECT_EQ(clock().monotonicNow() - started, Duration(12000));
    EXPECT_EQ(service.revoked, QStringList { u"Traffic used up"_s });
    ASSERT_EQ(texts.toasts.size(), 2);
    EXPECT_EQ(texts.toasts.last().kind, ShellToastKind::error);
    EXPECT_EQ(texts.toasts.last().text, u"Something failed"_s);
    EXPECT_EQ(lifecycle.activeTeardowns(), 0);
    // The disconnect the time-out gave up on still ends, while the list exists.
    service.disconnect->complete(false);
}

TEST_F(ShellNodeListTest, OtherFailuresArePresentedAndAnInvalidSessionLogsOut)
{
    Future<NodeLoadResult> loading = list.loadNodes(true);
    service.authInvalid = true;
    const int generation = lifecycle.generation();
    service.fetches.last().failWith(AppError(QStringLiteral("api"), QStringLiteral("token rejected")));
    EXPECT_TRUE(drive(clock(), loading).failed);
    EXPECT_TRUE(list.nodeLoadFailed());
    EXPECT_EQ(list.nodeLoadTraceId(), u"trace-node-refresh"_s);
    EXPECT_EQ(list.nodeLoadError(), u"presented"_s);
    EXPECT_EQ(service.logouts, 1);
    EXPECT_GT(lifecycle.generation(), generation);

    // A superseded fetch is not shown at all.
    Future<NodeLoadResult> superseded = list.loadNodes(true);
    service.fetches.last().failWith(SubscriptionFetchSuperseded());
    const NodeLoadResult quiet = drive(clock(), superseded);
    EXPECT_FALSE(quiet.failed);
    EXPECT_FALSE(list.nodeLoadFailed());
    EXPECT_EQ(texts.scenarios, QStringList { u"node-refresh"_s });
}

TEST_F(ShellNodeListTest, AnExpiredCacheIsRefreshedInTheBackgroundAfterTheLoad)
{
    service.cached = FastLoadResult { { a }, true };
    drive(clock(), list.loadNodes());
    EXPECT_EQ(list.nodes()->size(), 1);
    EXPECT_TRUE(list.backgroundRefreshRunning());
    ASSERT_EQ(service.forcedFetches, 1);
    service.fetches.last().complete(QList<ServerNode> { a, b });
    clock().runDue();
    EXPECT_FALSE(list.backgroundRefreshRunning());
    EXPECT_EQ(list.nodes()->size(), 2);
}

TEST_F(ShellNodeListTest, AForcedLoadSupersedesABackgroundRefreshThatStartedBeforeIt)
{
    service.cached = FastLoadResult { { a }, false };
    drive(clock(), list.loadNodes());
    Future<void> background = list.backgroundNodeRefresh();
    Future<NodeLoadResult> forced = list.loadNodes(true);
    service.fetches[1].complete(QList<ServerNode> { a, b, c });
    drive(clock(), forced);
    service.fetches[0].complete(QList<ServerNode> { b });
    drive(clock(), background);
    EXPECT_EQ(list.nodes()->size(), 3);
}

} // namespace
