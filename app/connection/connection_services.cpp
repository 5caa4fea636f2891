#include "app/connection/connection_services.h"

#include "app/bundles/bundle_fetcher.h"
#include "app/bundles/bundle_runtime.h"
#include "app/connection/connect_sequence.h"
#include "app/connection/connection_core_port.h"
#include "app/connection/connection_error_state.h"
#include "app/connection/core_desktop_tun.h"
#include "app/connection/disconnect_sequence.h"
#include "app/connection/entry_pool_hooks.h"
#include "app/connection/lane_services.h"
#include "app/connection/tunnel.h"
#include "app/core/kiln_core_service.h"
#include "app/egress/entry_lanes_registry.h"
#include "app/egress/entry_pool.h"
#include "app/egress/lanes/lane_controller.h"
#include "app/egress/transactional/transactional_egress.h"
#include "app/log/breadcrumbs.h"
#include "app/log/error_journal.h"
#include "app/platform/tun_host.h"
#include "app/routing/routing_core_port.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rules/geo_capability.h"
#include "app/routing/rules/outbound_family.h"
#include "app/routing/rules/routing_rules.h"
#include "app/runtime/spawn.h"
#include "app/storage/session_cache.h"
#include "app/storage/settings_service.h"
#include "app/system_net/desktop_network_port.h"
#include "app/system_net/tun/windows_tun_preflight.h"

#include <qcoro/qcorotask.h>

namespace {

// The routing rules as a connect takes them.
RoutingCorePort& routing()
{
    static const std::shared_ptr<RoutingCorePort> port = RoutingCorePort::forProcess();
    return *port;
}

// The confirmed bundle journal replayed into the freshly started core, within 8 s.
QCoro::Task<BundleReplayOutcome> replayBundlesForConnect(QString nodeId)
{
    auto replay = BundleFetcher::instance().replayForConnect(std::move(nodeId), Duration(8000));
    const bool ok = co_await std::move(replay);
    const BundleRuntime& runtime = BundleRuntime::instance();
    if (ok)
        co_return BundleReplayOutcome {};
    if (runtime.isEngaged())
        co_return BundleReplayOutcome { false, true, runtime.remoteDisabledText() };
    co_return BundleReplayOutcome { false, false, QStringLiteral("Bundle runtime state could not be restored before connection") };
}

ConnectSequence::Neighbours connectNeighbours()
{
    ConnectSequence::Neighbours n;
    n.core = &KilnCoreService::instance();
    n.localProxy = [] {
        const SettingsService& settings = SettingsService::instance();
        return LocalProxySettings { settings.socksPort(), settings.httpPort(), settings.socksProxyEnabled(), settings.udpFailLoud() };
    };
    n.rulesForConnect = [] { return routing().rulesForConnect(); };
    n.buildConfig = [](ServerNode node, std::optional<Json> capabilities, std::optional<QString> sessionId,
                        std::optional<AirportRuleSnapshot> rules, std::optional<LaneSplitPlan> laneSplit) {
        return KilnCoreService::instance().buildProxyConfig(
            std::move(node), std::move(capabilities), std::move(sessionId), std::move(laneSplit), std::move(rules));
    };
    n.enableSystemProxy = [](OwnedPorts ports) { return DesktopNetworkPort::forProcess()->enableSystemProxy(ports); };
    n.journal = [](const QString& category, const QString& message) {
        spawn(ErrorJournal::instance().append(category, message), QStringLiteral("error journal"));
    };
    n.tun = &CoreDesktopTun::forProcess().session();
    n.teardownDesktopNetworking = [](TunnelMode mode, bool tunActive, OwnedPorts ports) {
        return DesktopNetworkPort::forProcess()->teardownDesktopNetworking(mode, tunActive, ports);
    };
    n.refreshOutboundFamily = [] { OutboundFamily::instance().refresh(); };
    n.currentRules = [] { return RoutingRules::instance().current(); };
    n.diffPanelTags = [](const AirportRuleSnapshot& rules) { GeoCapability::instance().diffPanelTags(rules); };
    n.replayBundles = [](QString nodeId) { return toFuture(replayBundlesForConnect(std::move(nodeId))); };
    n.reportEntryFailure = [](const EntryFailureReport& report) { EntryPoolHooks::reportConnectFailure(EntryPool::instance(), report); };
    n.mapNodeToEntry = [](const ServerNode& node) { return EntryPool::instance().resolveNodeEndpoint(node); };
    n.resetLaneRecords = [] { EntryLanes::instance().clearNotedCodes(); };
    n.lanes = &LaneServices::controller();
    n.egress = &TransactionalEgress::instance();
    n.egress->attachTun(&n.tun->inPlaceSwitch());
    return n;
}

Future<void> tunPreflight()
{
    static WindowsTunPreflight* preflight
        = new WindowsTunPreflight(TunHost::system(), [] { return SettingsService::instance().tunnelMode(); });
    return toFuture(preflight->run());
}

} // namespace

namespace ConnectionServices {

ConnectSequence& connectSequence()
{
    static ConnectSequence* sequence = new ConnectSequence(connectNeighbours());
    return *sequence;
}

DisconnectSequence& disconnectSequence()
{
    static DisconnectSequence* sequence = new DisconnectSequence(KilnCoreService::instance());
    return *sequence;
}

Tunnel& tunnel()
{
    static Tunnel* tunnel = new Tunnel({ &KilnCoreService::instance(), &connectSequence(), &disconnectSequence(),
        [] { return RuleSubscriptions::instance().ensureMetadataForConnect(); },
        [](const QString& name) { return SettingsService::instance().setLastUsedNode(name); }, nullptr, &tunPreflight,
        &TransactionalEgress::instance(),
        [] { return SessionCache::instance().nodesAnyAge<QList<ServerNode>>().value_or(QList<ServerNode> {}); } });
    return *tunnel;
}

std::shared_ptr<ConnectionCorePort> sharedCorePort()
{
    static std::shared_ptr<ConnectionCorePort> port
        = std::make_shared<ConnectionCorePort>(ConnectionCorePort::Services { &KilnCoreService::instance(), &connectSequence(),
            &disconnectSequence(), &ConnectionLifecycle::instance(), &ConnectionErrorState::instance(),
            [] { return SettingsService::instance().killSwitch(); }, {}, &Breadcrumbs::instance(), &Clock::instance(),
            [](const ServerNode& node, const std::optional<ServerNode>& dialed, const QString& trigger,
                const std::optional<ProbeResult>& probe) {
                EntryPoolHooks::reportLostTunnel(EntryPool::instance(), KilnCoreService::instance(), node, dialed, trigger, probe);
            },
            [](const ServerNode& node, const ServerNode& dialed) { EntryPool::instance().noteEngaged(node, dialed); },
            [](const ServerNode& node) {
                spawn(LaneServices::controller().entryPoolFailbackTick(node), QStringLiteral("entry pool failback tick"));
            } });
    return port;
}

ConnectionCorePort& corePort()
{
    return *sharedCorePort();
}

void install()
{
    EntryPoolHooks::installProber(EntryPool::instance());
    KilnCoreService::instance().setConnectionPort(sharedCorePort());
    DesktopNetworkPort::forProcess()->attachTunSession(&CoreDesktopTun::forProcess().session());
}

} // namespace ConnectionServices
