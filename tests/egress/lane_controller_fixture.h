#pragma once

// The lane controller over a scripted core (FakeLaneCore) and the split pool of lane_fixture.h.

#include "app/egress/lanes/lane_controller.h"
#include "app/nodes/core_outbounds.h"
#include "app/runtime/app_error.h"
#include "tests/egress/lane_fixture.h"
#include "tests/support/qt_printers.h"

#include <deque>

namespace lane_fixture {

// The running core as the lanes see it, scripted by the test.
struct FakeLaneCore final : LaneCore {
    bool isConnected = true;
    bool loaded = true;
    std::optional<ServerNode> current;
    std::optional<ServerNode> dial;
    std::optional<ServerNode> lastRequested;
    std::optional<QString> session = QStringLiteral("s-1");
    std::optional<QString> config;
    TunnelMode mode = TunnelMode::systemProxy;
    bool recovery = false;
    int generation = 1;
    Json caps { { "lane_split", { { "schema_version", 1 } } },
        { "routing",
            { { "schema_version", 1 }, { "ip_if_non_match_supported", true }, { "regex_supported", true },
                { "hot_reload_supported", true } } } };
    std::optional<QString> flows = QStringLiteral("{\"flows\":[]}");
    QHash<QString, Json> traffic;
    int telemetryReads = 0;
    QStringList swapRequests;
    std::deque<OutboundSwapResult> swapAnswers; // empty: applied(0)
    bool holdSwaps = false;
    std::deque<Completer<OutboundSwapResult>> heldSwaps;
    QStringList reloads;
    qint64 reloadCode = 0;
    int livenessResets = 0;
    QList<ServerNode> reconnects;
    QList<std::pair<ServerNode, ServerNode>> adopted;
    bool lockHeld = false;
    std::deque<Completer<void>> lockWaiters;
    std::deque<Completer<void>> releaseWaiters;
    // Desktop TUN: the node addresses of the bypass the core holds, the lanes' addresses that a
    // reconcile adds to them (unless the core refuses the update), the pending reports, and
    // every reconcile and swap in order ("reconcile <reason> <lane addresses>", "swap <a>...").
    std::optional<QStringList> tunBypass = QStringList {};
    bool bypassUpdateRefused = false;
    std::function<QStringList()> laneAddresses;
    QStringList pending;
    int pendingClears = 0;
    QStringList events;

    bool connected() const override { return isConnected; }
    bool coreLoaded() const override { return loaded; }
    bool hasSwapOutbounds() const override { return loaded; }
    std::optional<ServerNode> currentNode() const override { return current; }
    std::optional<ServerNode> dialNode() const override { return dial; }
    std::optional<ServerNode> lastRequestedNode() const override { return lastRequested; }
    std::optional<QString> connectionSessionId() const override { return session; }
    std::optional<QString> installedConfig() const override { return config; }
    TunnelMode tunnelMode() const override { return mode; }
    bool chainExitInstalled() const override { return false; }
    bool recoveryInProgress() const override { return recovery; }
    bool teardownInProgress() const override { return false; }
    int connectGeneration() const override { return generation; }
    RouteMode routeMode() const override { return RouteMode::global; }
    bool connectionLockHeld() const override { return lockHeld; }
    Future<void> acquireConnectionLock() override
    {
        if (!lockHeld) {
            lockHeld = true;
            return Future<void>::ready();
        }
        Completer<void> c;
        lockWaiters.push_back(c);
        return c.future();
    }
    void releaseConnectionLock() override
    {
        if (!lockWaiters.empty()) {
            Completer<void> next = lockWaiters.front();
            lockWaiters.pop_front();
            next.complete();
            return;
        }
        lockHeld = false;
        while (!releaseWaiters.empty()) {
            Completer<void> c = releaseWaiters.front();
            releaseWaiters.pop_front();
            c.complete();
        }
    }
    Future<void> connectionLockReleased() override
    {
        if (!lockHeld)
            return Future<void>::ready();
        Completer<void> c;
        releaseWaiters.push_back(c);
        return c.future();
    }
    std::optional<Json> capabilities() override { return caps; }
    std::optional<QString> recentFlows(int) override
    {
        ++telemetryReads;
        return flows;
    }
    std::optional<Json> egressTraffic(const QString& tag) override
    {
        if (!traffic.contains(tag))
            return std::nullopt;
        return traffic.value(tag);
    }
    Future<OutboundSwapResult> swapOutbounds(const QString& request) override
    {
        swapRequests << request;
        QString swapped = QStringLiteral("swap");
        const Json parsed = parseJsonOrThrow(request.toStdString());
        for (const Json& outbound : parsed["outbounds"])
            swapped += QLatin1Char(' ') + toQString(outbound["s"]["sv"][0].value("a", std::string()));
        events << swapped;
        if (holdSwaps) {
            Completer<OutboundSwapResult> c;
            heldSwaps.push_back(c);
            return c.future();
        }
        if (swapAnswers.empty())
            return Future<OutboundSwapResult>::ready(OutboundSwapResult::applied(0));
        OutboundSwapResult r = swapAnswers.front();
        swapAnswers.pop_front();
        return Future<OutboundSwapResult>::ready(r);
    }
    Future<qint64> reloadRouting(const QString& payload) override
    {
        reloads << payload;
        return Future<qint64>::ready(reloadCode);
    }
    void resetLivenessProbe() override { ++livenessResets; }
    void adoptLaneSwitch(
        const ServerNode& currentNode, const ServerNode& dialNode, const std::optional<QString>& sessionId, const QString& text) override
    {
        adopted.append({ currentNode, dialNode });
        current = currentNode;
        dial = dialNode;
        if (sessionId)
            session = sessionId;
        config = text;
    }
    Future<bool> reconnect(const ServerNode& node, RouteMode) override
    {
        reconnects.append(node);
        return Future<bool>::ready(true);
    }
    Future<ServerNode> preResolveNodeForTun(const ServerNode& node) override { return Future<ServerNode>::ready(node); }
    Future<std::optional<QStringList>> reconcileTunBypass(const QString& reason) override
    {
        const QStringList lanes = laneAddresses ? laneAddresses() : QStringList();
        events << QStringLiteral("reconcile ") + reason + QLatin1Char(' ') + lanes.join(QLatin1Char(','));
        if (!bypassUpdateRefused && tunBypass)
            for (const QString& address : lanes)
                if (!tunBypass->contains(address))
                    tunBypass->append(address);
        return Future<std::optional<QStringList>>::ready(tunBypass);
    }
    void markLaneSwapBypassPending(const ServerNode& node, const QString& reason) override
    {
        pending << node.server() + QLatin1Char(' ') + reason;
    }
    void clearLaneSwapBypassPending() override { ++pendingClears; }
};

inline Json egress(const char* tag, qint64 up, qint64 down)
{
    return Json { { "schema_version", 1 }, { "outbound_tag", tag }, { "scope_id", "3" }, { "upload_bytes", up }, { "download_bytes", down },
        { "connection_session_id", "s-1" } };
}

// The configuration a connect would build: the fixed parts, the outbounds and a routing section.
inline QString configFor(const ServerNode& dial, const std::optional<LaneSplitPlan>& plan, const Json& routing = Json { { "rules", 1 } })
{
    return compactJsonText(Json { { "I", Json::array({ Json { { "t", "socks" } } }) },
        { "O", buildCoreOutbounds(dial, std::nullopt, plan ? std::optional<ServerNode>(plan->node) : std::nullopt) }, { "R", routing } });
}

// Another node of the same pool: the same host, another cipher.
inline ServerNode otherNode()
{
    ServerNodeExtras extras;
    extras.security = QStringLiteral("chacha20-ietf-poly1305");
    return ServerNode(QStringLiteral("node.example"), QStringLiteral("Other"), 443, QStringLiteral("shadowsocks"),
        Json { { "password", "pw-other" } }, extras);
}

inline Json swappedOutbounds(const QString& request)
{
    return parseJsonOrThrow(request.toStdString())["outbounds"];
}

class LaneControllerTest : public SplitPoolTest {
protected:
    explicit LaneControllerTest(const SplitPool& split = {})
        : SplitPoolTest(split)
    {
        LaneController::Dependencies d;
        d.core = &core;
        d.pool = pool.get();
        d.clock = &clock();
        d.record = [this](const QString& code, const std::optional<QString>& p, const Json& details) {
            recorded << code;
            detailsOf[code] = details;
            Q_UNUSED(p)
        };
        d.buildConfig
            = [this](const ServerNode& dialNode, const std::optional<Json>&, const std::optional<QString>&,
                  const std::optional<LaneSplitPlan>& plan) { return Future<QString>::ready(configFor(dialNode, plan, routing)); };
        d.updateClientIdentity = [this](const QString& nodeId) {
            identities << nodeId;
            if (identityFails)
                throw AppError(QStringLiteral("bundle"), QStringLiteral("core refused the identity"));
        };
        d.killSwitchEngaged = [this] { return killSwitch; };
        d.resolveEndpoint = [this](const ServerNode& node) { return pool->resolveNodeEndpoint(node); };
        lanes = std::make_unique<LaneController>(std::move(d));
        core.laneAddresses = [this] { return lanes->laneBypassAddresses(); };
    }

    // A connect of node.example through the lanes: dedicated the first member (10.0.0.1),
    // public the second (10.0.0.2).
    void connectSplit(TunnelMode mode = TunnelMode::systemProxy)
    {
        core.mode = mode;
        const ServerNode requested = laneNode();
        const LaneConnectPlan plan = lanes->planConnect(requested, mode);
        ASSERT_TRUE(plan.decision.plan) << recorded.join(QLatin1Char(',')).toStdString();
        core.current = requested;
        core.dial = plan.decision.dedicatedNode;
        core.lastRequested = requested;
        core.config = configFor(*plan.decision.dedicatedNode, plan.decision.plan, routing);
        lanes->afterConnect(*plan.decision.dedicatedNode, requested, plan, plan.decision.plan);
        ASSERT_TRUE(lanes->splitState().isActive());
        ASSERT_TRUE(lanes->monitorRunning());
    }

    // Telemetry of a quiet session; the public lane sends without receiving when blackholed.
    void quietTelemetry(qint64 publicUp = 0)
    {
        core.traffic.insert(QStringLiteral("proxy"), egress("proxy", 0, 0));
        core.traffic.insert(QStringLiteral("p2"), egress("p2", publicUp, 0));
    }

    // Three ticks 5 s apart while the public lane uploads 8192 bytes and receives nothing.
    void blackholePublicLane()
    {
        quietTelemetry(0);
        advance(Duration(5000));
        advance(Duration(5000));
        quietTelemetry(8192);
        advance(Duration(5000));
    }

    std::optional<NodeSwitchResult> switchTo(const ServerNode& target)
    {
        Future<std::optional<NodeSwitchResult>> done = lanes->switchNodeViaLanes(target, core.generation, std::nullopt, core.mode);
        EXPECT_TRUE(done.isReady());
        return done.result();
    }

    FakeLaneCore core;
    std::unique_ptr<LaneController> lanes;
    QStringList recorded;
    QHash<QString, Json> detailsOf;
    QStringList identities;
    bool identityFails = false;
    bool killSwitch = false;
    Json routing { { "rules", 1 } };
};

} // namespace lane_fixture
