#include "app/startup/auth_gate_wiring.h"

#include "app/api/airport_service.h"
#include "app/api/api_config.h"
#include "app/api/api_exception.h"
#include "app/auth/auth_api.h"
#include "app/auth/auth_gate_services.h"
#include "app/auth/auth_neighbours.h"
#include "app/auth/auth_session_access.h"
#include "app/auth/client_auth_lifecycle.h"
#include "app/auth/quick_login_handler.h"
#include "app/auth/session_refresher.h"
#include "app/auth/session_validation.h"
#include "app/auth/startup_sign_in_reset.h"
#include "app/bundles/bundle_account_scope.h"
#include "app/bundles/bundle_runtime.h"
#include "app/connection/connection_lifecycle.h"
#include "app/connection/connection_services.h"
#include "app/connection/startup_auto_connect.h"
#include "app/connection/tunnel.h"
#include "app/core/kiln_core_service.h"
#include "app/egress/entry_pool.h"
#include "app/egress/startup_egress_recovery.h"
#include "app/identity/device_manager.h"
#include "app/identity/device_register_result.h"
#include "app/identity/key_manager.h"
#include "app/log/breadcrumbs.h"
#include "app/log/connection_session_tracker.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/log/startup_mark.h"
#include "app/nodes/node_subscription_service.h"
#include "app/nodes/query_client_holder.h"
#include "app/platform/connectivity_source.h"
#include "app/platform/deep_links.h"
#include "app/platform/platform_services.h"
#include "app/runtime/app_error.h"
#include "app/runtime/settled.h"
#include "app/startup/bundle_account_scope_wiring.h"
#include "app/startup/security_initializer.h"
#include "app/startup/startup_issue_report.h"
#include "app/startup/startup_tracer.h"
#include "app/startup/ui_visibility_tracker.h"
#include "app/storage/secure/secure_storage_service.h"
#include "app/storage/settings_service.h"
#include "app/telemetry/connection_session_telemetry.h"
#include "app/telemetry/event_report_service.h"
#include "app/transport/encrypted_http.h"
#include "app/transport/encrypted_http_errors.h"

#include <algorithm>
#include <stdexcept>

namespace {

class ProductionAuthGateServices final : public AuthGateServices {
public:
    explicit ProductionAuthGateServices(StartupAutoConnect& autoConnect)
        : m_autoConnect(autoConnect)
    {
    }

    void beginConnectionTeardown() override { ConnectionLifecycle::instance().beginTeardown(); }
    void endConnectionTeardown() override { ConnectionLifecycle::instance().endTeardown(); }
    // Whether it came down is asked afterwards through tunnelConnected.
    QCoro::Task<void> disconnectTunnel() override
    {
        const Future<bool> stopping = ConnectionServices::tunnel().disconnect();
        co_await stopping;
    }
    QCoro::Task<bool> tunnelConnected() override { co_return ConnectionServices::tunnel().isConnected(); }

    QCoro::Task<Registration> registerDevice(QString userId) override
    {
        auto sent = DeviceManager::instance().registerDevice(std::move(userId));
        const DeviceRegisterResult result = co_await std::move(sent);
        Registration r;
        r.ok = result.success;
        r.limitExceeded = result.error == DeviceRegisterError::limitExceeded;
        r.message = result.message.value_or(QString());
        co_return r;
    }

    QCoro::Task<void> resetDeviceForLogout() override
    {
        auto reset = DeviceManager::instance().resetForLogout();
        co_await std::move(reset);
    }

    QCoro::Task<std::optional<QString>> autoConnectLastNode(std::function<bool()> permitValid) override
    {
        auto running = m_autoConnect.run(std::move(permitValid));
        std::optional<QString> outcome = co_await std::move(running);
        co_return outcome;
    }

    QCoro::Task<void> closeConnectionSessions(QString reason) override
    {
        const Future<void> closing = ConnectionSessionTelemetry::instance().closeAccountTelemetry(reason);
        co_await closing;
    }

private:
    StartupAutoConnect& m_autoConnect;
};

StartupAutoConnect::Neighbours autoConnectNeighbours()
{
    StartupAutoConnect::Neighbours n;
    n.autoConnectOn = [] { return SettingsService::instance().autoConnect(); };
    n.lastUsedNode = [] { return SettingsService::instance().lastUsedNode(); };
    n.globalRoute = [] { return SettingsService::instance().isGlobalRoute(); };
    n.tunnelMode = [] { return SettingsService::instance().tunnelMode(); };
    n.killSwitchEngaged = [] { return BundleRuntime::instance().killSwitchEngaged(); };
    n.sessions = &ConnectionSessionTracker::instance();
    n.report = [](std::shared_ptr<ConnectionSession> session, TelemetryEventType type, QString outcome) {
        ConnectionSessionReport report;
        if (type == TelemetryEventType::connectionSessionEnded && session) {
            const QDateTime now = Clock::instance().wallNow().toUTC();
            report.endedAt = now;
            report.durationMs = std::max<qint64>(0, session->connectedAt.value_or(session->startedAt).msecsTo(now));
        }
        return EventReportService::instance().reportConnectionSession(type, outcome, std::move(session), report);
    };
    n.fail = [](std::shared_ptr<ConnectionSession> session, QString outcome) {
        return ConnectionSessionTelemetry::instance().failConnectionSession(std::move(session), outcome);
    };
    n.fetchNodes = [] { return NodeSubscriptionService::instance().fetchNodes(false); };
    n.egressRecovery = [](QList<ServerNode> nodes) {
        return StartupEgressRecovery::forProcess().runStartupEgressRecovery([nodes] { return Future<QList<ServerNode>>::ready(nodes); });
    };
    n.tunnelConnected = [] { return ConnectionServices::tunnel().isConnected(); };
    n.busyProbe = [] {
        const Tunnel& tunnel = ConnectionServices::tunnel();
        return Future<bool>::ready(tunnel.isConnected() || tunnel.isBusy());
    };
    n.connectPreflight = [](bool active) { return settled(EntryPool::instance().connectPreflight(active)); };
    n.setTunnelActive = [](bool active) { EntryPool::instance().setTunnelActive(active); };
    n.connect = [](ServerNode node, QString sessionId, RouteMode mode) {
        return ConnectionServices::tunnel().autoConnect(std::move(node), std::move(sessionId), mode);
    };
    n.platform = QString::fromLatin1(kHostPlatformName);
    n.clock = &Clock::instance();
    return n;
}

AuthGateServices& gateServices()
{
    static StartupAutoConnect autoConnect(autoConnectNeighbours());
    static ProductionAuthGateServices services(autoConnect);
    return services;
}

// One reset per process: the gate's reset and the security initialisation's wait share it.
StartupSignInReset& signInReset()
{
    static StartupSignInReset* reset = [] {
        StartupSignInReset::Dependencies deps;
        deps.clock = &Clock::instance();
        deps.runningSecurityInit = []() -> std::optional<Future<void>> {
            const std::optional<Future<SecurityInitResult>> running = SecurityInitializer::instance().running();
            if (!running)
                return std::nullopt;
            return settled(*running);
        };
        deps.forgetSecurityInit = [] { SecurityInitializer::instance().forgetLastRun(); };
        deps.storageReady = [] { return SecureStorageService::instance().ready(); };
        deps.logoutRevocationPending = [] { return SecureStorageService::instance().logoutRevocationPending(); };
        deps.deliverLogout = [] {
            const qint64 generation = AuthSessionAccess::production().generation();
            return settled(toFuture(ClientAuthLifecycle::instance().perform(QStringLiteral("auth.logout"), Json::object(), generation)));
        };
        deps.invalidateSession = [] { AuthSessionAccess::production().invalidate(); };
        deps.forgetDeviceSession = [] { DeviceManager::instance().forgetSession(); };
        deps.resetDeviceForLogout = [] { return toFuture(DeviceManager::instance().resetForLogout()); };
        deps.purgeIdentitySlots = [] { return SecureStorageService::instance().purgeIdentitySlots(); };
        deps.wipeSessionKeys = [] { KeyManager::instance().wipeSessionKeyMaterial(); };
        deps.wipeEncryptedHttp = [] { EncryptedHttp::instance().wipe(); };
        deps.reportDiagnostic
            = [](const QString& reason, const Json& fields) { SecureStorageService::instance().reportDiagnostic(reason, fields); };
        deps.mark = [](const QString& phase, const QString& detail) { startupMark(phase, detail); };
        return new StartupSignInReset(std::move(deps));
    }();
    return *reset;
}

// Holds copies of all it needs: the gate may be gone before the record is written.
QCoro::Task<void> reportThroughTracer(
    StartupTracer* tracer, std::function<Json()> context, Clock* clock, QString code, QString message, QString error, Json extra)
{
    StartupIssueReport issue;
    issue.code = std::move(code);
    issue.message = std::move(message);
    issue.extra = std::move(extra);
    if (!error.isEmpty())
        issue.error = std::make_exception_ptr(std::runtime_error(redactSensitive(error).toStdString()));
    try {
        co_await ::reportStartupIssue(*tracer, std::move(issue), context, clock);
    } catch (...) {
        consolePrint(QStringLiteral("[AuthGate] Startup diagnostics unavailable: ") + describeException(std::current_exception()));
    }
}

} // namespace

AuthGate::Dependencies authGateProductionDependencies()
{
    AuthGate::Dependencies deps;
    deps.sessions = &AuthSessionAccess::production();
    deps.neighbours = &AuthNeighbours::production();
    deps.services = &gateServices();
    deps.bundles = &processBundleAccountScope();
    deps.egress = &StartupEgressRecovery::forProcess();
    deps.fetchNodes = [] { return NodeSubscriptionService::instance().fetchNodes(false); };
    deps.autoConnectWatch.tunnelConnected = [] { return ConnectionServices::tunnel().isConnected(); };
    deps.autoConnectWatch.onTunnelConnected = [](std::function<void(bool)> seen) {
        return QObject::connect(&KilnCoreService::instance(), &KilnCoreService::connectedChanged, &KilnCoreService::instance(),
            [seen = std::move(seen)](bool connected) { seen(connected); });
    };
    deps.autoConnectWatch.resumed = [] {
        const std::optional<AppLifecycleState> state = UiVisibilityTracker::instance().lifecycleState();
        return !state || *state == AppLifecycleState::resumed;
    };
    deps.autoConnectWatch.backgrounded = [] {
        const std::optional<AppLifecycleState> state = UiVisibilityTracker::instance().lifecycleState();
        return state && (*state == AppLifecycleState::paused || *state == AppLifecycleState::detached);
    };
    deps.validation = &SessionValidation::instance();
    deps.clock = &Clock::instance();
    // The start-up gate ran the security initialiser before showing this gate: its finished
    // run stands for the first check, failed or not; later checks (a retry) run it again
    // unless it succeeded.
    deps.startSecurityInit = [] {
        Completer<AuthGate::SecurityInitResult> result;
        const auto begin = [result] {
            static bool firstCheck = true;
            SecurityInitializer& initializer = SecurityInitializer::instance();
            const std::optional<Future<::SecurityInitResult>> last = initializer.lastRun();
            const bool first = std::exchange(firstCheck, false);
            const bool reuse = last && last->isReady() && (first || (!last->hasError() && last->result().success));
            Future<::SecurityInitResult> run = reuse ? *last : initializer.start();
            run.onReady([run, result]() mutable {
                if (run.hasError())
                    result.complete(AuthGate::SecurityInitResult { false, describeException(run.error()) });
                else
                    result.complete(AuthGate::SecurityInitResult { run.result().success, run.result().message });
            });
        };
        // A local identity reset in progress ends first, however it ends.
        if (const std::optional<Future<StartupSignInResetResult>> reset = signInReset().running())
            reset->onReady(begin);
        else
            begin();
        return result.future();
    };
    // The own HTTP client is initialised by the security initialiser, which precedes the restore.
    deps.httpClientReady = [] { return Future<void>::ready(); };
    deps.refreshApiAuthCache = []() -> QCoro::Task<void> {
        ApiConfig config;
        auto token = config.readApiToken();
        co_await std::move(token);
        auto data = config.readApiAuthData();
        co_await std::move(data);
    };
    deps.readSessionToken = [] { return ApiConfig().readSessionToken(); };
    deps.accountOwner = [] { return KeyManager::instance().accountOwner(); };
    deps.userInfo = [](bool freshClient) -> QCoro::Task<UserInfo> {
        if (!freshClient)
            co_return co_await AuthApi::instance().userInfo();
        QueryClientHolder holder;
        Json user;
        try {
            user = co_await holder.userInfo();
        } catch (const EncryptedHttpException& e) {
            throw ApiException(e);
        }
        co_return UserInfo::fromUser(user);
    };
    deps.serverLogout = [] { return AuthApi::instance().logout(); };
    deps.clearStoredAuth = [] { return AuthApi::instance().clearStoredAuth(); };
    deps.airportId = [] { return AirportService::instance().airportId(); };
    deps.reloadConfig = [] { return AirportService::instance().reloadConfig(); };
    traceAuthGateTo(deps, StartupTracer::instance(), startupIssueContext, Clock::instance());
    deps.launchId = [] { return SecureStorageService::instance().launchId(); };
    deps.recordUserAction = [](const QString& action) { Breadcrumbs::instance().recordUserAction(action); };
    deps.recordState = [](const QString& state) { Breadcrumbs::instance().recordState(state); };
    deps.refresher = &SessionRefresher::instance();
    deps.quickLogin = &QuickLoginHandler::production();
    deps.links = &DeepLinks::instance();
    deps.uiHidden = [] { return UiVisibilityTracker::instance().isHidden(); };
    deps.waitUntilUnlocked = [](Duration limit) -> QCoro::Task<bool> {
        const Future<bool> unlocked = SecureStorageService::instance().waitUntilUnlocked(limit);
        co_return co_await unlocked;
    };
    deps.retryUnlock = []() -> QCoro::Task<bool> {
        const Future<bool> unlocked = SecureStorageService::instance().retryUnlock();
        co_return co_await unlocked;
    };
    deps.connectivityKinds = [] { return ConnectivitySource::system().activeConnectionKinds(); };
    deps.resetStartupSignIn = [](bool acceptLostLogout) { return signInReset().reset(acceptLostLogout); };
    deps.waiveDeviceIdentity = []() -> QCoro::Task<void> {
        const Future<bool> waived = SecureStorageService::instance().waiveDeviceIdentity();
        co_await waived;
    };
    return deps;
}

void traceAuthGateTo(AuthGate::Dependencies& deps, StartupTracer& tracer, std::function<Json()> context, Clock& clock)
{
    StartupTracer* t = &tracer;
    Clock* c = &clock;
    deps.mark = [t](const QString& phase, const QString& detail) { t->mark(phase, detail); };
    deps.completeTrace = [t](const QString& phase) { t->complete(phase); };
    deps.reportStartupIssue = [t, c, context](QString code, QString message, QString error, Json extra) {
        return reportThroughTracer(t, context, c, std::move(code), std::move(message), std::move(error), std::move(extra));
    };
}
