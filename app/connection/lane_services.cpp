#include "app/connection/lane_services.h"

#include "app/bundles/bundle_runtime.h"
#include "app/connection/connect_sequence.h"
#include "app/connection/connection_services.h"
#include "app/connection/core_desktop_tun.h"
#include "app/core/kiln_core_service.h"
#include "app/egress/entry_lanes_registry.h"
#include "app/egress/entry_pool.h"
#include "app/egress/lanes/kiln_lane_core.h"
#include "app/egress/lanes/lane_controller.h"
#include "app/egress/own_sources/user_subscription_service.h"
#include "app/routing/routing_core_port.h"

#include <qcoro/qcorotask.h>

namespace {

QCoro::Task<QString> buildLaneConfig(
    ServerNode dial, std::optional<Json> capabilities, std::optional<QString> sessionId, std::optional<LaneSplitPlan> plan)
{
    static const std::shared_ptr<RoutingCorePort> routing = RoutingCorePort::forProcess();
    Future<std::optional<AirportRuleSnapshot>> gathering = routing->rulesForConnect();
    std::optional<AirportRuleSnapshot> rules = co_await gathering;
    Future<ProxyConfigBuildResult> building = KilnCoreService::instance().buildProxyConfig(
        std::move(dial), std::move(capabilities), std::move(sessionId), std::move(plan), std::move(rules));
    const ProxyConfigBuildResult built = co_await building;
    co_return built.document;
}

} // namespace

namespace LaneServices {

LaneController& controller()
{
    static LaneController* lanes = [] {
        auto* core = new KilnLaneCore(KilnCoreService::instance());
        core->setTunSession(&CoreDesktopTun::forProcess().session());
        core->setReconnect([](const ServerNode& node, RouteMode routeMode) {
            // An automatic connect: it leaves the connect generation and the user's target as
            // they are and always restarts the core.
            return connectSucceeded(
                ConnectionServices::connectSequence().connectGuarded(node, false, std::nullopt, routeMode, std::nullopt, true));
        });
        LaneController::Dependencies d;
        d.core = core;
        d.pool = &EntryPool::instance();
        d.record = [](const QString& code, const std::optional<QString>& pool, const Json& details) {
            EntryLanes::instance().record(code, pool, false, details);
        };
        d.buildConfig
            = [](const ServerNode& dial, const std::optional<Json>& capabilities, const std::optional<QString>& sessionId,
                  const std::optional<LaneSplitPlan>& plan) { return toFuture(buildLaneConfig(dial, capabilities, sessionId, plan)); };
        d.updateClientIdentity = [](const QString& nodeId) {
            BundleRuntime::instance().updateClientIdentity(std::nullopt, std::nullopt, std::nullopt, nodeId);
        };
        d.killSwitchEngaged = [] { return BundleRuntime::instance().killSwitchEngaged(); };
        d.bundleActive = [] {
            const BundleRuntimeStatus& status = BundleRuntime::instance().status();
            return status.running && !status.activeBundleId.isEmpty();
        };
        d.chainExitActive = [] { return UserSubscriptionService::instance().chainProxyEnabled(); };
        d.resolveEndpoint = [](const ServerNode& node) { return EntryPool::instance().resolveNodeEndpoint(node); };
        return new LaneController(std::move(d));
    }();
    return *lanes;
}

} // namespace LaneServices
