#include "app/connection/connection_mixin.h"

#include "app/connection/connect_trace_id.h"
#include "app/log/breadcrumbs.h"
#include "app/log/connection_session_tracker.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/platform/platform_services.h"
#include "app/runtime/app_error.h"
#include "app/runtime/exception_message.h"
#include "app/runtime/exception_type_name.h"
#include "app/runtime/timeout.h"

namespace {

const Duration kScreenConnectLimit(60000);
const Duration kNodeFetchLimit(15000);
const Duration kSwitchPause(300);
const QString kCleanupRaceText = QStringLiteral("Previous tunnel session is still shutting down");

QString platformName()
{
    return QString::fromLatin1(kHostPlatformName);
}

bool isTimeout(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError&) {
        return true;
    } catch (...) {
        return false;
    }
}

QString connectionMixinFlag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

ConnectionMixin::ConnectionMixin(ConnectionMixinHost& host, Neighbours neighbours)
    : m_host(host)
    , m_n(std::move(neighbours))
{
    if (!m_n.clock)
        m_n.clock = &Clock::instance();
    if (!m_n.sessions)
        m_n.sessions = &ConnectionSessionTracker::instance();
}

bool ConnectionMixin::current(int generation) const
{
    return m_host.connectAttempt() == generation;
}

QString ConnectionMixin::withTrace(const QString& text, const QString& traceId) const
{
    return appendTraceIdLine(text, traceId, m_host.isChinese());
}

QString ConnectionMixin::tunnelModeText() const
{
    return storedTunnelModeText(m_n.tunnelMode ? m_n.tunnelMode() : TunnelMode::systemProxy);
}

Duration ConnectionMixin::waitBudget() const
{
    return m_host.connectWaitBudget();
}

std::shared_ptr<ConnectionSession> ConnectionMixin::openSession(const std::optional<ServerNode>& node, const QString& startReason)
{
    std::optional<ConnectionSessionTracker::NodeFacts> facts;
    if (node)
        facts = ConnectionSessionTracker::NodeFacts::of(*node);
    std::shared_ptr<ConnectionSession> session
        = m_n.sessions->begin(platformName(), routeModeName(m_host.routeMode()), tunnelModeText(), std::nullopt, facts);
    if (m_n.recordSessionEvent)
        m_n.recordSessionEvent(session, TelemetryEventType::connectionSessionStart, startReason, std::nullopt, std::nullopt);
    return session;
}

void ConnectionMixin::attachNode(const std::shared_ptr<ConnectionSession>& session, const ServerNode& node)
{
    if (session)
        m_n.sessions->attachNode(session, ConnectionSessionTracker::NodeFacts::of(node));
}

void ConnectionMixin::failSession(const std::shared_ptr<ConnectionSession>& session, const QString& reason, std::optional<QString> traceId)
{
    if (!session || m_settledSessions.contains(session->id))
        return;
    m_settledSessions.insert(session->id);
    if (m_n.failSession)
        m_n.failSession(session, reason, std::move(traceId));
}

void ConnectionMixin::settleTunnelActive()
{
    if (!m_n.setTunnelActive)
        return;
    try {
        m_n.setTunnelActive(m_n.isConnected());
    } catch (...) {
        appLog(QStringLiteral("[ConnectionMixin] unable to restore tunnel-active state: ") + describeException(std::current_exception()));
    }
}

// --- the connect button --------------------------------------------------------------------

Future<void> ConnectionMixin::tracked(Future<void> attempt)
{
    // The count outlives this object: an attempt may settle after its owner let it go.
    const std::shared_ptr<Attempts> attempts = m_attempts;
    ++attempts->running;
    attempt.onReady([attempts] {
        if (--attempts->running > 0 || !attempts->idle)
            return;
        Completer<void> idle = std::move(*attempts->idle);
        attempts->idle.reset();
        idle.complete();
    });
    return attempt;
}

Future<void> ConnectionMixin::whenIdle()
{
    if (m_attempts->running == 0)
        return Future<void>::ready();
    if (!m_attempts->idle)
        m_attempts->idle.emplace();
    return m_attempts->idle->future();
}

Future<void> ConnectionMixin::toggleConnection()
{
    return tracked(toFuture(toggleTask()));
}

QCoro::Task<void> ConnectionMixin::toggleTask()
{
    if (m_n.supersedeStartupAutoConnect)
        m_n.supersedeStartupAutoConnect();
    if (m_n.cleanupPending()) {
        m_host.updateTransitionPresentation(true);
        try {
            const Future<bool> confirming = m_n.awaitCleanupConfirmed(waitBudget());
            co_await confirming;
        } catch (...) {
            appLog(QStringLiteral("[ConnectionMixin] cleanup wait failed: ") + describeException(std::current_exception()));
        }
        co_return;
    }
    if (m_host.busy())
        co_return;
    const bool connected = m_host.status() == ShellStatus::connected;
    Breadcrumbs::instance().recordUserAction(connected ? QStringLiteral("disconnect") : QStringLiteral("connect"));
    if (connected)
        co_await disconnectTask();
    else
        co_await connectFromToggle();
}

QCoro::Task<void> ConnectionMixin::disconnectTask()
{
    Breadcrumbs::instance().recordState(QStringLiteral("disconnect_start platform=") + platformName());
    m_host.setBusy(true);
    m_host.presentDisconnectStarted();
    std::exception_ptr failure;
    try {
        const Future<bool> disconnecting = m_n.disconnect();
        const bool confirmed = co_await disconnecting;
        if (!confirmed && m_n.cleanupPending()) {
            Breadcrumbs::instance().add(QStringLiteral("tunnel"), QStringLiteral("disconnect_cleanup_pending"), BreadcrumbLevel::warning);
            appLog(QStringLiteral("[ConnectionMixin] Native disconnect exceeded the UI wait budget; keeping disconnecting state until "
                                  "retained cleanup settles"));
            appLog(QStringLiteral("[ConnectionMixin] Tunnel cleanup remains pending; connection controls stay disabled"));
            co_return;
        }
        if (!confirmed)
            throw AppError(QStringLiteral("state"), QStringLiteral("Tunnel disconnect did not complete"));
        const Future<void> completing = m_host.completeDisconnect();
        co_await completing;
        Breadcrumbs::instance().recordState(QStringLiteral("disconnect_complete"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    const QString text = exceptionMessage(failure, QStringLiteral("unknown exception"));
    appLog(QStringLiteral("[ConnectionMixin] disconnect threw: ") + redactSensitive(describeException(failure)));
    Breadcrumbs::instance().recordError(QStringLiteral("disconnect_failed:") + exceptionTypeName(failure));
    const QString traceId = trace(text, QStringLiteral("disconnect"));
    if (m_host.isShown())
        m_host.presentDisconnectFailed(withTrace(m_host.connectionFailureText(text), traceId));
}

QCoro::Task<void> ConnectionMixin::connectFromToggle()
{
    std::shared_ptr<ConnectionSession> session;
    std::exception_ptr failure;
    try {
        session = openSession(m_host.selectedNode(), QStringLiteral("explicit_connect"));
        const bool expired = m_host.isSubscriptionExpired();
        if (expired || m_host.isTrafficExhausted()) {
            // Expiry wins over a used-up allowance; the busy flag is left alone.
            const QString errorText = expired ? QStringLiteral("subscription_expired") : QStringLiteral("traffic_quota_exhausted");
            const QString traceId = trace(errorText, QStringLiteral("connect-entitlement"));
            const QString text
                = withTrace(m_host.text(expired ? ShellText::failSubscriptionExpired : ShellText::failTrafficExhausted), traceId);
            m_host.presentError(text);
            failSession(session, expired ? QStringLiteral("subscription_expired") : QStringLiteral("quota_exhausted"), traceId);
            m_host.showToast(ShellToastKind::warning, text);
        } else {
            m_host.setBusy(true);
            const int generation = m_host.beginConnectAttempt();
            if (!m_previousNode)
                m_previousNode = m_host.selectedNode();
            m_host.presentConnectStarted();
            if (const std::optional<ServerNode> selected = m_host.selectedNode()) {
                attachNode(session, *selected);
                co_await performConnect(*selected, session, true, generation);
            } else {
                QList<ServerNode> fetched;
                try {
                    const Future<QList<ServerNode>> fetching = withTimeout(m_n.fetchNodes(), kNodeFetchLimit, clock());
                    fetched = co_await fetching;
                } catch (const TimeoutError&) {
                    throw AppError(QStringLiteral("subscription_fetch_timeout"), QStringLiteral("subscription_fetch_timeout"));
                }
                if (fetched.isEmpty()) {
                    const QString traceId
                        = trace(QStringLiteral("subscription_contains_no_nodes"), QStringLiteral("connect-node-discovery"));
                    failSession(session, QStringLiteral("no_nodes"), traceId);
                    if (m_host.isShown()) {
                        const QString text = withTrace(
                            m_host.text(m_host.isSubscriptionExpired() ? ShellText::failSubscriptionExpired : ShellText::noServers),
                            traceId);
                        m_host.presentError(text);
                        m_host.showToast(ShellToastKind::warning, text);
                    }
                } else {
                    m_nodes = fetched;
                    m_host.setNodes(fetched);
                    m_host.setSelectedNode(fetched.first());
                    attachNode(session, fetched.first());
                    co_await performConnect(fetched.first(), session, true, generation);
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QString text = exceptionMessage(failure, QStringLiteral("unknown exception"));
        appLog(QStringLiteral("[ConnectionMixin] toggleConnection threw: ") + redactSensitive(describeException(failure)));
        const QString traceId = trace(text, QStringLiteral("connect-orchestration"));
        failSession(session, QStringLiteral("connect_orchestration_failed"), traceId);
        if (m_host.isShown())
            m_host.presentError(withTrace(m_host.connectionFailureText(text.remove(QStringLiteral("Exception: "))), traceId));
    }
    if (m_n.cleanupPending())
        m_host.updateTransitionPresentation(true);
    else if (m_host.busy())
        m_host.setBusy(false);
}

// --- one node ------------------------------------------------------------------------------

Future<void> ConnectionMixin::connectNode(ServerNode node, bool explicitRequest)
{
    return tracked(toFuture(connectNodeTask(std::move(node), explicitRequest)));
}

QCoro::Task<void> ConnectionMixin::connectNodeTask(ServerNode node, bool explicitRequest)
{
    if (explicitRequest && m_n.supersedeStartupAutoConnect)
        m_n.supersedeStartupAutoConnect();
    const bool cleanupAtCall = m_n.cleanupPending();
    if (cleanupAtCall && !explicitRequest) {
        m_host.updateTransitionPresentation(true);
        co_return;
    }
    const bool wasBusy = m_host.busy();
    if (wasBusy && !explicitRequest)
        co_return;
    const int generation = m_host.beginConnectAttempt();
    if (!m_previousNode)
        m_previousNode = m_host.selectedNode();
    m_host.setBusy(true);
    m_host.setPendingAction(generation);

    std::shared_ptr<ConnectionSession> session;
    try {
        session = openSession(node, explicitRequest ? QStringLiteral("explicit_connect") : QStringLiteral("automatic_connect"));
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        appLog(QStringLiteral("[ConnectionMixin] connection session setup failed: ") + redactSensitive(describeException(failure)));
        failSession(session, QStringLiteral("session_setup_failed"));
        m_host.clearPendingAction(generation);
        if (current(generation)) {
            m_host.setBusy(false);
            if (m_host.isShown()) {
                const QString errorText = exceptionMessage(failure, QStringLiteral("unknown exception"));
                const QString text
                    = withTrace(m_host.connectionFailureText(errorText), trace(errorText, QStringLiteral("connect-session")));
                m_host.presentError(text);
                m_host.showToast(ShellToastKind::error, text);
            }
        }
        co_return;
    }

    if (cleanupAtCall) {
        if (!m_host.isShown()) {
            failSession(session, QStringLiteral("superseded_or_cancelled"));
            co_return;
        }
        m_host.presentConnectToNode(node);
        bool settled = false;
        try {
            const Future<bool> settling = m_n.awaitCleanupSettled(waitBudget());
            settled = co_await settling;
        } catch (...) {
            settled = false;
        }
        if (!m_host.isShown() || !current(generation)) {
            failSession(session, QStringLiteral("superseded_or_cancelled"));
            m_host.clearPendingAction(generation);
            co_return;
        }
        if (!settled) {
            const QString traceId = trace(kCleanupRaceText, QStringLiteral("connect-cleanup-pending"));
            failSession(session, QStringLiteral("cleanup_pending"), traceId);
            m_host.clearPendingAction(generation);
            m_host.setBusy(false);
            const QString text = withTrace(m_host.connectionFailureText(kCleanupRaceText), traceId);
            m_host.presentError(text);
            m_host.showToast(ShellToastKind::error, text);
            co_return;
        }
    }
    if (!m_host.isShown() || !current(generation)) {
        failSession(session, QStringLiteral("superseded_or_cancelled"));
        m_host.clearPendingAction(generation);
        co_return;
    }
    if (m_host.status() == ShellStatus::connected && !wasBusy) {
        appLog(QStringLiteral("[ConnectionMixin] connectNode(") + node.name()
            + QStringLiteral(") requested while connected; in-place swap will be attempted by KilnCoreService"));
        const Future<void> recording = m_host.recordConnectionHistory();
        co_await recording;
        if (!m_host.isShown() || !current(generation)) {
            failSession(session, QStringLiteral("superseded_or_cancelled"));
            m_host.clearPendingAction(generation);
            co_return;
        }
    }
    m_host.setBusy(true);
    m_host.presentConnectToNode(node);
    std::exception_ptr failure;
    try {
        co_await performConnect(node, session, explicitRequest, generation);
        const Future<void> pause = delay(clock(), kSwitchPause);
        co_await pause;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && !m_host.isShown())
        co_return;
    m_host.clearPendingAction(generation);
    if (current(generation)) {
        if (m_n.cleanupPending())
            m_host.updateTransitionPresentation(true);
        else
            m_host.setBusy(false);
    }
    if (failure)
        std::rethrow_exception(failure);
}

// --- the body both use ---------------------------------------------------------------------

QCoro::Task<void> ConnectionMixin::performConnect(
    ServerNode node, std::shared_ptr<ConnectionSession> session, bool explicitRequest, int generation)
{
    // The refusals come in this order, before anything reaches the core.
    if (m_n.cleanupPending()) {
        const QString traceId = trace(kCleanupRaceText, QStringLiteral("connect-cleanup-race"));
        failSession(session, QStringLiteral("cleanup_pending"), traceId);
        m_host.updateTransitionPresentation(true);
        if (m_host.isShown() && current(generation))
            m_host.showToast(ShellToastKind::error, withTrace(m_host.connectionFailureText(kCleanupRaceText), traceId));
        co_return;
    }
    bool killSwitch = false;
    if (m_n.killSwitchEngaged) {
        const Future<bool> engaged = m_n.killSwitchEngaged();
        killSwitch = co_await engaged;
    }
    if (killSwitch) {
        const bool chinese = m_host.isChinese();
        QString message = m_n.killSwitchMessage ? m_n.killSwitchMessage(chinese).value_or(QString()) : QString();
        if (message.isEmpty())
            message = m_host.text(ShellText::killSwitchPaused);
        const QString traceId = trace(QStringLiteral("connection refused by kill switch"), QStringLiteral("connect-kill-switch"));
        const QString text = withTrace(message, traceId);
        failSession(session, QStringLiteral("kill_switch_refused"), traceId);
        if (m_host.isShown() && current(generation)) {
            m_host.showToast(ShellToastKind::error, text);
            m_host.presentKillSwitchRefusal(text);
        }
        appLog(QStringLiteral("[ConnectionMixin] connect refused — kill switch engaged"));
        co_return;
    }
    m_host.resetTrafficTotals();
    if (current(generation))
        m_host.presentConnectToNode(node);
    const WindowsTunPreflightStatus preflight = m_host.tunPreflightIfTunMode();
    if (preflight == WindowsTunPreflightStatus::arm64Unsupported) {
        const QString traceId = trace(QStringLiteral("Windows ARM64 TUN mode is unavailable"), QStringLiteral("windows-arm64-tun"));
        const QString text = withTrace(m_host.text(ShellText::tunUnsupportedOnArm64), traceId);
        failSession(session, QStringLiteral("platform_unsupported"), traceId);
        if (m_host.isShown()) {
            m_host.presentError(text);
            m_host.showToast(ShellToastKind::error, text);
        }
        co_return;
    }
    if (preflight == WindowsTunPreflightStatus::wintunDriverMissing)
        m_host.presentStatusLine(m_host.text(ShellText::installingNetworkDriver));
    const RouteMode route = m_host.routeMode();
    Breadcrumbs::instance().recordState(QStringLiteral("connect_start platform=") + platformName() + QStringLiteral(" route=")
        + routeModeName(route) + QStringLiteral(" protocol=") + node.protocol());
    m_host.setPendingAction(generation);

    std::exception_ptr failure;
    try {
        bool active = true;
        try {
            active = m_n.isConnected();
        } catch (...) {
            appLog(QStringLiteral("[ConnectionMixin] native tunnel state unavailable before entry preflight: ")
                + describeException(std::current_exception()));
        }
        bool goOn = current(generation) && m_host.isShown();
        if (goOn && m_n.entryPreflight) {
            const Future<void> checking = m_n.entryPreflight(active);
            co_await checking;
            goOn = current(generation) && m_host.isShown();
        }
        if (goOn) {
            if (m_n.setTunnelActive)
                m_n.setTunnelActive(true);
            Future<NodeSwitchResult> connecting
                = m_n.connectNode(node, session ? std::optional<QString>(session->id) : std::nullopt, explicitRequest, route);
            // Past the limit the screen stops waiting; the tunnel's operation goes on.
            if (!(m_n.mayOutlastUiTimeout && m_n.mayOutlastUiTimeout(node, route)))
                connecting = withTimeout(connecting, kScreenConnectLimit, clock());
            const NodeSwitchResult result = co_await connecting;
            if (result.ok)
                m_previousNode = node;
            if (current(generation) && m_host.isShown())
                co_await interpretResult(node, session, result, generation);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        failPerformConnect(failure, session, isTimeout(failure));
    settleTunnelActive();
    if (session && !m_settledSessions.contains(session->id))
        failSession(session, QStringLiteral("superseded_or_cancelled"));
    finishConnectAttempt(generation);
}

void ConnectionMixin::failPerformConnect(const std::exception_ptr& error, const std::shared_ptr<ConnectionSession>& session, bool timedOut)
{
    m_host.clearConnectionFigures();
    if (timedOut) {
        const QString text = QStringLiteral("Connection timed out after 60 seconds");
        Breadcrumbs::instance().recordError(QStringLiteral("connect_timeout:60s"));
        const QString traceId = trace(text, QStringLiteral("connect-timeout"));
        failSession(session, QStringLiteral("timeout"), traceId);
        if (m_host.isShown())
            m_host.presentError(withTrace(m_host.connectionFailureText(text), traceId));
        return;
    }
    const QString text = exceptionMessage(error, QStringLiteral("unknown exception"));
    appLog(QStringLiteral("[ConnectionMixin] connect threw: ") + redactSensitive(describeException(error)));
    Breadcrumbs::instance().recordError(QStringLiteral("connect_failed:") + exceptionTypeName(error));
    const QString traceId = trace(text, QStringLiteral("connect"));
    failSession(session, QStringLiteral("exception"), traceId);
    if (m_host.isShown())
        m_host.presentError(withTrace(m_host.connectionFailureText(text), traceId));
}

void ConnectionMixin::finishConnectAttempt(int generation)
{
    m_host.finishPendingAction(generation);
}

QCoro::Task<void> ConnectionMixin::interpretResult(
    ServerNode node, std::shared_ptr<ConnectionSession> session, NodeSwitchResult result, int generation)
{
    Q_UNUSED(generation);
    bool connected = result.ok || result.retained;
    // No transactional switch runs on this build, so a failed connect may have left the
    // earlier session up: ask the tunnel.
    if (!result.ok && !m_n.cleanupPending())
        connected = m_n.isConnected();
    const std::optional<QString> lastErrorRaw = m_n.lastError ? m_n.lastError() : std::nullopt;
    const std::optional<QString> lastError = lastErrorRaw && !lastErrorRaw->isEmpty() ? lastErrorRaw : std::optional<QString>(std::nullopt);
    const bool cleanup = m_n.cleanupPending();
    connected = connected && !cleanup;
    if (m_n.setTunnelActive)
        m_n.setTunnelActive(connected);
    Breadcrumbs::instance().recordState(QStringLiteral("connect_result target=") + connectionMixinFlag(result.ok)
        + QStringLiteral(" retained=") + connectionMixinFlag(result.retained) + QStringLiteral(" connected=")
        + connectionMixinFlag(connected) + QStringLiteral(" cleanup=") + connectionMixinFlag(cleanup));
    const RouteMode route = connected && m_n.appliedRouteMode ? m_n.appliedRouteMode() : m_host.routeMode();

    ServerNode shown = node;
    if (!result.ok) {
        if (const std::optional<ServerNode> last = m_n.lastConnectedNode ? m_n.lastConnectedNode() : std::nullopt)
            shown = *last;
        else if (m_previousNode)
            shown = *m_previousNode;
        else if (const std::optional<ServerNode> selected = m_host.selectedNode())
            shown = *selected;
    }

    QString message;
    if (result.retained) {
        if (lastError)
            message = m_host.connectionFailureText(*lastError);
        else if (result.superseded)
            message = m_host.text(ShellText::switchSuperseded);
        else
            message = m_host.text(ShellText::switchPreflightFailed);
    } else if (connected) {
        message = m_host.text(ShellText::disconnected);
    } else {
        message = m_host.connectionFailureText(lastError.value_or(QString()));
    }

    const bool success = result.ok && connected;
    std::optional<QString> traceId;
    if (!success) {
        traceId = trace(lastError.value_or(message), result.retained ? QStringLiteral("node-switch") : QStringLiteral("connect"));
        message = withTrace(message, *traceId);
    }
    if (success && session) {
        const std::shared_ptr<ConnectionSession> earlier = m_n.sessions->promote(session);
        if (earlier && earlier->id != session->id && m_n.recordSessionEvent) {
            const QDateTime from = earlier->connectedAt.value_or(earlier->startedAt);
            m_n.recordSessionEvent(earlier, TelemetryEventType::connectionSessionEnded, QStringLiteral("replaced_by_new_session"),
                from.msecsTo(clock().wallNow()), std::nullopt);
        }
        m_settledSessions.insert(session->id);
        if (m_n.recordSessionEvent)
            m_n.recordSessionEvent(
                session, TelemetryEventType::connectionSessionConnected, QStringLiteral("connected"), std::nullopt, std::nullopt);
    } else if (!success) {
        failSession(session,
            result.retained ? QStringLiteral("previous_session_retained")
                            : (cleanup ? QStringLiteral("cleanup_pending") : QStringLiteral("connect_failed")),
            traceId);
    }

    m_host.noteTransition();
    ConnectResultView view { node, connected, result.ok, result.retained, cleanup, route, shown, message };
    m_host.presentConnectResult(view);
    if (connected) {
        m_host.startStatsTicker();
        if (m_n.startBundleFetchAfterConnect)
            m_n.startBundleFetchAfterConnect();
        if (result.retained)
            m_host.showToast(ShellToastKind::warning, message);
        else if (result.warning)
            m_host.showToast(ShellToastKind::warning, *result.warning);
    } else {
        m_host.clearConnectionFigures();
        if (lastError)
            appLog(QStringLiteral("[ConnectionMixin] connect failed: ") + redactSensitive(*lastError));
        if (m_host.isShown() && !cleanup)
            m_host.showToast(ShellToastKind::error, message);
    }
    co_return;
}
