#include "app/presenters/connection_flow_wiring.h"

#include "app/bundles/bundle_fetcher.h"
#include "app/bundles/bundle_runtime.h"
#include "app/connection/connect_gate.h"
#include "app/connection/connection_services.h"
#include "app/connection/startup_auto_connect.h"
#include "app/connection/tunnel.h"
#include "app/core/kiln_core_service.h"
#include "app/egress/entry_pool.h"
#include "app/log/breadcrumbs.h"
#include "app/log/connection_session_tracker.h"
#include "app/nodes/node_subscription_service.h"
#include "app/platform/desktop_notifications.h"
#include "app/platform/window_manager.h"
#include "app/runtime/app_error.h"
#include "app/runtime/settled.h"
#include "app/runtime/spawn.h"
#include "app/storage/settings_service.h"
#include "app/telemetry/connection_session_telemetry.h"

ConnectionMixin::Neighbours processConnectionMixinNeighbours()
{
    static ConnectGate gate = ConnectGate::forService(KilnCoreService::instance());
    ConnectionMixin::Neighbours n;
    n.connectNode = [](ServerNode node, std::optional<QString> sessionId, bool userInitiated, RouteMode route) {
        return ConnectionServices::tunnel().connectNode(std::move(node), std::move(sessionId), userInitiated, route);
    };
    n.isConnected = [] { return ConnectionServices::tunnel().isConnected(); };
    n.entryPreflight = [](bool active) { return settled(EntryPool::instance().connectPreflight(active)); };
    n.setTunnelActive = [](bool active) { EntryPool::instance().setTunnelActive(active); };
    n.disconnect = [] { return ConnectionServices::tunnel().disconnect(); };
    n.mayOutlastUiTimeout = [](const ServerNode&, RouteMode) { return ConnectionServices::tunnel().mayOutlastUiTimeout(); };
    n.cleanupPending = [] { return KilnCoreService::instance().cleanupPending(); };
    n.awaitCleanupSettled = [](Duration budget) { return gate.awaitCleanupSettled(budget); };
    n.awaitCleanupConfirmed = [](Duration budget) { return gate.awaitCleanupConfirmed(budget); };
    n.lastConnectedNode = [] { return ConnectionServices::tunnel().lastConnectedNode(); };
    n.lastError = [] { return KilnCoreService::instance().lastError(); };
    n.appliedRouteMode = [] { return KilnCoreService::instance().appliedRouteMode(); };
    n.tunnelMode = [] { return SettingsService::instance().tunnelMode(); };
    n.fetchNodes = [] { return NodeSubscriptionService::instance().fetchNodes(false); };
    n.killSwitchEngaged = [] { return Future<bool>::ready(BundleRuntime::instance().killSwitchEngaged()); };
    n.killSwitchMessage = [](bool chinese) { return BundleRuntime::instance().killSwitchMessage(chinese); };
    n.supersedeStartupAutoConnect = [] { StartupAutoConnect::supersedeStartupAutoConnect(); };
    n.startBundleFetchAfterConnect = [] { spawn(BundleFetcher::instance().kick(), QStringLiteral("bundle fetch after connect")); };
    n.recordSessionEvent = [](std::shared_ptr<ConnectionSession> session, TelemetryEventType type, const QString& outcome,
                               std::optional<qint64> durationMs, std::optional<QString> traceId) {
        ConnectionSessionTelemetry::instance().recordConnectionSessionEvent(
            std::move(session), type, outcome, std::nullopt, durationMs, std::nullopt, std::move(traceId));
    };
    n.failSession = [](std::shared_ptr<ConnectionSession> session, const QString& outcome, std::optional<QString> traceId) {
        return ConnectionSessionTelemetry::instance().failConnectionSession(std::move(session), outcome, std::nullopt, std::move(traceId));
    };
    return n;
}

TunnelAdoption::Neighbours processTunnelAdoptionNeighbours()
{
    TunnelAdoption::Neighbours n;
    KilnCoreService* core = &KilnCoreService::instance();
    Tunnel* tunnel = &ConnectionServices::tunnel();
    n.core = core;
    n.recoverDesktopNetworkState = [tunnel] { return tunnel->recoverDesktopNetworkState(); };
    n.isConnected = [tunnel] { return Future<bool>::ready(tunnel->isConnected()); };
    n.isBusy = [tunnel] { return tunnel->isBusy(); };
    n.cleanupPending = [core] { return core->cleanupPending(); };
    n.coreConnecting = [core] { return core->connecting(); };
    n.lastError = [core] { return core->lastError(); };
    n.setTunnelActive = [](bool active) { EntryPool::instance().setTunnelActive(active); };
    // The desktop has no source for the running session's details.
    n.runningSessionDetails = []() -> std::optional<Json> { return std::nullopt; };
    n.sessions = &ConnectionSessionTracker::instance();
    n.recordSessionEvent = [](std::shared_ptr<ConnectionSession> session, TelemetryEventType type, const QString& outcome) {
        ConnectionSessionTelemetry::instance().recordConnectionSessionEvent(std::move(session), type, outcome);
    };
    n.endSession = [](const QString& outcome) { ConnectionSessionTelemetry::instance().endConnectionSession(outcome); };
    // The tray follows the core service's connected stream itself (application view).
    n.windowVisible = [] {
        WindowManager* window = WindowManager::instance();
        if (!window)
            throw AppError(QStringLiteral("window_unavailable"), QStringLiteral("no main window"));
        return window->isVisible();
    };
    n.notifications = &DesktopNotifications::system();
    n.breadcrumbs = &Breadcrumbs::instance();
    n.clock = &Clock::instance();
    return n;
}
