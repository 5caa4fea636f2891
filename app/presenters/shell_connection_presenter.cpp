#include "app/presenters/shell_connection_presenter.h"

#include "app/connection/connect_gate.h"
#include "app/core/kiln_core_service.h"
#include "app/presenters/node_equivalence.h"
#include "app/presenters/shell_node_list.h"
#include "app/runtime/spawn.h"
#include "app/storage/settings_service.h"
#include "app/telemetry/connection_session_telemetry.h"

#include <algorithm>

namespace {

qint64 wholeSecondsSince(const QDateTime& since, const QDateTime& now)
{
    return std::max<qint64>(0, since.msecsTo(now) / 1000);
}

} // namespace

ShellConnectionPresenter::ShellConnectionPresenter(ShellNodeList& nodes, ShellTexts texts, Neighbours neighbours, QObject* parent)
    : QObject(parent)
    , m_nodes(nodes)
    , m_texts(std::move(texts))
    , m_n(std::move(neighbours))
{
    if (!m_n.clock)
        m_n.clock = &Clock::instance();
}

ShellConnectionPresenter::~ShellConnectionPresenter()
{
    m_ticker.cancel();
}

void ShellConnectionPresenter::rebuild()
{
    if (m_shown)
        emit changed();
}

void ShellConnectionPresenter::present(ShellStatus status, const QString& text)
{
    present(status, StatusLine { std::nullopt, text });
}

void ShellConnectionPresenter::present(ShellStatus status, StatusLine line)
{
    if (!m_shown)
        return;
    m_status = status;
    m_statusLine = std::move(line);
    emit changed();
}

QString ShellConnectionPresenter::statusText() const
{
    return (m_statusLine.lead ? text(*m_statusLine.lead) : QString()) + m_statusLine.rest;
}

HomeConnectionState ShellConnectionPresenter::homeConnectionState() const
{
    HomeConnectionState state;
    state.connected = m_status == ShellStatus::connected;
    state.connecting = (m_busy && m_status != ShellStatus::disconnecting) || m_status == ShellStatus::connecting;
    state.disconnecting = m_status == ShellStatus::disconnecting;
    state.failed = m_status == ShellStatus::error;
    state.cleanupPending = m_n.cleanupPending && m_n.cleanupPending();
    state.disconnectWaitRunning = state.disconnecting && m_disconnectWait.isActive();
    state.statusMessage = statusText();
    return state;
}

bool ShellConnectionPresenter::isChinese() const
{
    return m_texts.chinese && m_texts.chinese();
}

void ShellConnectionPresenter::setBusy(bool busy)
{
    m_busy = busy;
    rebuild();
}

void ShellConnectionPresenter::clearPendingAction(int attempt)
{
    if (m_pendingActionId == attempt)
        m_pendingActionId.reset();
}

void ShellConnectionPresenter::finishPendingAction(int attempt)
{
    clearPendingAction(attempt);
    if (m_n.cleanupPending && m_n.cleanupPending())
        updateTransitionPresentation(true);
    else if (m_busy && attempt == m_connectAttempt)
        setBusy(false);
}

void ShellConnectionPresenter::clearConnectionFigures()
{
    m_connectedSince.reset();
    resetTrafficTotals();
}

void ShellConnectionPresenter::resetTrafficTotals()
{
    m_uploadTotalMb = 0;
    m_downloadTotalMb = 0;
    m_lastRatesAt.reset();
}

void ShellConnectionPresenter::noteTransition()
{
    m_lastTransitionAt = clock().wallNow();
}

std::optional<ServerNode> ShellConnectionPresenter::selectedNode() const
{
    return m_nodes.currentNode();
}

void ShellConnectionPresenter::setSelectedNode(const ServerNode& node)
{
    m_nodes.setCurrentNode(node);
}

void ShellConnectionPresenter::setNodes(const QList<ServerNode>& nodes)
{
    m_nodes.setNodes(nodes);
}

RouteMode ShellConnectionPresenter::routeMode() const
{
    return m_n.routeMode ? m_n.routeMode() : RouteMode::rule;
}

void ShellConnectionPresenter::presentConnectStarted()
{
    present(ShellStatus::connecting, { ShellText::connecting, {} });
}

void ShellConnectionPresenter::presentConnectToNode(const ServerNode& node)
{
    present(ShellStatus::connecting, { ShellText::connecting, QLatin1Char(' ') + node.name() + QStringLiteral("...") });
}

void ShellConnectionPresenter::presentDisconnectStarted()
{
    // The disconnect waits 5 s for the teardown before it leaves it to the background; only
    // a teardown still pending after that is worth a retry.
    m_disconnectWait.cancel();
    QPointer<ShellConnectionPresenter> self(this);
    m_disconnectWait = clock().singleShot(Duration(5000), this, [self] {
        if (self)
            emit self->changed();
    });
    present(ShellStatus::disconnecting, { ShellText::disconnect, QStringLiteral("...") });
}

void ShellConnectionPresenter::presentError(const QString& text)
{
    present(ShellStatus::error, text);
}

void ShellConnectionPresenter::presentDisconnectFailed(const QString& text)
{
    if (!m_shown) {
        m_busy = false;
        return;
    }
    m_busy = false;
    present(ShellStatus::error, text);
}

void ShellConnectionPresenter::presentKillSwitchRefusal(const QString& text)
{
    present(ShellStatus::disconnected, text);
}

void ShellConnectionPresenter::presentStatusLine(const QString& text)
{
    present(m_status, text);
}

void ShellConnectionPresenter::presentConnectResult(const ConnectResultView& result)
{
    if (!m_shown)
        return;
    m_lastTransitionAt = clock().wallNow();
    if (result.connected && m_n.adoptRouteMode && routeMode() != result.appliedRouteMode)
        m_n.adoptRouteMode(result.appliedRouteMode);
    if (result.targetReached)
        m_nodes.setCurrentNode(result.requested);
    else if (result.retained)
        m_nodes.setCurrentNode(result.shown);
    if (result.cleanupPending) {
        m_status = ShellStatus::disconnecting;
        m_statusLine = { ShellText::disconnect, QStringLiteral("...") };
    } else if (result.connected) {
        m_status = ShellStatus::connected;
        const QString route = result.appliedRouteMode == RouteMode::global ? QStringLiteral("Global") : QStringLiteral("Rule");
        m_statusLine = { ShellText::connected, QLatin1Char(' ') + result.shown.name() + QStringLiteral(" (") + route + QLatin1Char(')') };
        if (!m_connectedSince)
            m_connectedSince = clock().wallNow();
    } else {
        m_status = ShellStatus::error;
        m_statusLine = { std::nullopt, result.message };
    }
    emit changed();
}

void ShellConnectionPresenter::enterConnected()
{
    if (!m_connectedSince) {
        m_connectedSince = clock().wallNow();
        resetTrafficTotals();
    }
    m_lastTransitionAt = clock().wallNow();
    startStatsTicker();
}

void ShellConnectionPresenter::markConnectedSince()
{
    if (!m_connectedSince)
        m_connectedSince = clock().wallNow();
}

void ShellConnectionPresenter::zeroRates()
{
    m_uptimeSeconds = 0;
    m_uploadRate = 0;
    m_downloadRate = 0;
    m_traffic = LiveTrafficSample {};
    if (m_shown)
        emit trafficChanged(m_traffic);
}

void ShellConnectionPresenter::presentAdoptedConnected()
{
    if (!m_shown)
        return;
    present(ShellStatus::connected, { ShellText::connected, {} });
    enterConnected();
}

void ShellConnectionPresenter::presentReconnected()
{
    if (!m_shown)
        return;
    m_busy = false;
    present(ShellStatus::connected, { ShellText::connected, {} });
    enterConnected();
}

void ShellConnectionPresenter::presentReconnecting()
{
    if (!m_shown)
        return;
    stopStatsTicker();
    m_busy = true;
    present(ShellStatus::connecting, { ShellText::connecting, {} });
}

void ShellConnectionPresenter::presentFoundDisconnected()
{
    present(ShellStatus::disconnected, { ShellText::disconnected, {} });
}

void ShellConnectionPresenter::presentDropped(bool failedRecovery)
{
    if (!m_shown)
        return;
    stopStatsTicker();
    if (failedRecovery)
        m_busy = false;
    present(ShellStatus::disconnected, { ShellText::disconnected, {} });
    zeroRates();
}

void ShellConnectionPresenter::updateTransitionPresentation(bool cleanupPending)
{
    if (!m_shown)
        return;
    CleanupPendingUiAction action = CleanupPendingUiAction::hold;
    if (cleanupPending)
        action = m_pendingActionId ? CleanupPendingUiAction::presentReconnecting : CleanupPendingUiAction::presentDisconnecting;
    else if (!m_pendingActionId && m_status == ShellStatus::disconnecting)
        action = CleanupPendingUiAction::completeDisconnect;
    switch (action) {
    case CleanupPendingUiAction::presentDisconnecting:
        stopStatsTicker();
        m_busy = true;
        present(ShellStatus::disconnecting, { ShellText::disconnect, QStringLiteral("...") });
        break;
    case CleanupPendingUiAction::presentReconnecting:
        stopStatsTicker();
        m_busy = true;
        present(ShellStatus::connecting, m_statusLine);
        break;
    case CleanupPendingUiAction::completeDisconnect:
        spawn(completeDisconnect(), QStringLiteral("shell disconnect completion"));
        break;
    case CleanupPendingUiAction::hold:
        break;
    }
}

Future<void> ShellConnectionPresenter::completeDisconnect()
{
    if (m_disconnectCompletion)
        return *m_disconnectCompletion;
    const Future<void> running = toFuture(completeDisconnectTask());
    if (running.isReady())
        return running;
    m_disconnectCompletion = running;
    QPointer<ShellConnectionPresenter> self(this);
    running.onReady([self, running] {
        if (self && self->m_disconnectCompletion && self->m_disconnectCompletion->sameAs(running))
            self->m_disconnectCompletion.reset();
    });
    return running;
}

QCoro::Task<void> ShellConnectionPresenter::completeDisconnectTask()
{
    QPointer<ShellConnectionPresenter> self(this);
    const Future<void> recording = recordConnectionHistory();
    co_await recording;
    if (!self)
        co_return;
    stopStatsTicker();
    if (m_n.cleanupPending && m_n.cleanupPending())
        co_return;
    if (m_n.endConnectionSession)
        m_n.endConnectionSession(QStringLiteral("disconnected"));
    if (!m_shown)
        co_return;
    m_busy = false;
    present(ShellStatus::disconnected, { ShellText::disconnected, {} });
    zeroRates();
    if (m_n.reloadAccountData)
        m_n.reloadAccountData();
}

void ShellConnectionPresenter::startStatsTicker()
{
    m_ticker.cancel();
    QPointer<ShellConnectionPresenter> self(this);
    m_ticker = clock().periodic(Duration(1000), this, [self] {
        if (!self)
            return;
        // A failed read ends only this tick; the next one tries again.
        self->statsTick().onReady([] {});
    });
}

void ShellConnectionPresenter::stopStatsTicker()
{
    m_ticker.cancel();
    m_ticker = TimerHandle();
    m_statsTickRunning = false;
}

Future<void> ShellConnectionPresenter::statsTick()
{
    if (!m_shown || m_status != ShellStatus::connected || m_statsTickRunning || !m_n.trafficRates)
        return Future<void>::ready();
    m_statsTickRunning = true;
    return toFuture(statsTickTask());
}

QCoro::Task<void> ShellConnectionPresenter::statsTickTask()
{
    QPointer<ShellConnectionPresenter> self(this);
    std::pair<double, double> rates;
    try {
        const Future<std::pair<double, double>> reading = m_n.trafficRates();
        rates = co_await reading;
    } catch (...) {
        if (self)
            m_statsTickRunning = false;
        throw;
    }
    if (!self)
        co_return;
    const QDateTime now = clock().wallNow();
    if (m_shown && m_status == ShellStatus::connected) {
        m_uptimeSeconds = m_connectedSince ? wholeSecondsSince(*m_connectedSince, now) : 0;
        m_uploadRate = rates.first;
        m_downloadRate = rates.second;
        // The rates are averages over the time since the previous reading: a late tick, or
        // one skipped while the shell was away, still adds every byte that moved meanwhile.
        const double seconds = m_lastRatesAt ? std::max<qint64>(0, m_lastRatesAt->msecsTo(now)) / 1000.0 : 1.0;
        m_uploadTotalMb += m_uploadRate * seconds;
        m_downloadTotalMb += m_downloadRate * seconds;
        m_traffic = LiveTrafficSample { m_uptimeSeconds, m_uploadRate, m_downloadRate };
        emit trafficChanged(m_traffic);
    }
    m_lastRatesAt = now;
    m_statsTickRunning = false;
}

Future<void> ShellConnectionPresenter::recordConnectionHistory()
{
    return toFuture(recordHistoryTask());
}

QCoro::Task<void> ShellConnectionPresenter::recordHistoryTask()
{
    if (!m_connectedSince)
        co_return;
    const QDateTime now = clock().wallNow();
    const qint64 duration = wholeSecondsSince(*m_connectedSince, now);
    const std::optional<ServerNode> node = m_nodes.currentNode();
    const QString name = node && !node->name().isEmpty() ? node->name() : QStringLiteral("Unknown");
    const double upload = std::max(0.0, m_uploadTotalMb);
    const double download = std::max(0.0, m_downloadTotalMb);
    // Reset before the write, so a second call while it runs cannot record the same period.
    m_connectedSince.reset();
    resetTrafficTotals();
    if (name.isEmpty() || !(upload > 0.0001 || download > 0.0001 || duration >= 1) || !m_n.storeHistory)
        co_return;
    ConnectionHistoryEntry entry;
    entry.endedAt = now.toLocalTime();
    entry.nodeName = name;
    entry.uploadMb = upload;
    entry.downloadMb = download;
    entry.durationSeconds = duration;
    if (node) {
        entry.protocol = node->protocol();
        entry.network = node->network();
    }
    try {
        const Future<bool> storing = m_n.storeHistory(entry);
        co_await storing;
    } catch (...) {
        // A history that cannot be written is dropped; the counters are reset anyway.
    }
}

bool ShellConnectionPresenter::isSubscriptionExpired() const
{
    if (!m_n.account)
        return false;
    const ShellAccountFigures figures = m_n.account();
    return figures.userLoaded && figures.planId > 0 && !figures.planActive;
}

bool ShellConnectionPresenter::isTrafficExhausted() const
{
    if (!m_n.account)
        return false;
    const ShellAccountFigures figures = m_n.account();
    return figures.userLoaded && figures.totalGb > 0 && figures.usedGb >= figures.totalGb;
}

WindowsTunPreflightStatus ShellConnectionPresenter::tunPreflightIfTunMode() const
{
    if (!m_n.tunnelMode || m_n.tunnelMode() != TunnelMode::tun)
        return WindowsTunPreflightStatus::notApplicable;
    // No administrator or driver check exists here; the connect sequence refuses TUN itself.
    return m_n.tunPreflight ? m_n.tunPreflight() : WindowsTunPreflightStatus::ready;
}

Duration ShellConnectionPresenter::connectWaitBudget() const
{
    const bool tun = m_n.tunnelMode && m_n.tunnelMode() == TunnelMode::tun;
    return Duration(tun ? 30000 : 15000);
}

QString ShellConnectionPresenter::text(ShellText role) const
{
    return m_texts.text ? m_texts.text(role) : QString();
}

QString ShellConnectionPresenter::connectionFailureText(const QString& errorText) const
{
    return m_texts.connectionFailureText ? m_texts.connectionFailureText(errorText) : errorText;
}

QString ShellConnectionPresenter::presentUserVisibleError(const QString& errorText, const QString& scenario)
{
    return m_texts.presentErrorText ? m_texts.presentErrorText(errorText, scenario).traceId : QString();
}

void ShellConnectionPresenter::showToast(ShellToastKind kind, const QString& text)
{
    if (m_shown && m_texts.showToast)
        m_texts.showToast(kind, text);
}

Future<bool> ShellConnectionPresenter::awaitPendingCleanup(Duration budget)
{
    if (!m_n.cleanupPending || !m_n.cleanupPending() || !m_n.waitForRetainedCleanup)
        return Future<bool>::ready(true);
    return m_n.waitForRetainedCleanup(budget);
}

std::optional<ServerNode> ShellConnectionPresenter::nodeForSessionMetadata(const std::optional<Json>& metadata) const
{
    if (!metadata || !metadata->is_object())
        return std::nullopt;
    const auto it = metadata->find("node_hash");
    if (it == metadata->end() || !it->is_string() || it->get<std::string>().empty() || !m_nodes.nodes())
        return std::nullopt;
    const QString wanted = QString::fromStdString(it->get<std::string>());
    for (const ServerNode& node : *m_nodes.nodes()) {
        if (nodeHash(node) == wanted)
            return node;
    }
    return std::nullopt;
}

ShellConnectionPresenter::Neighbours ShellConnectionPresenter::Neighbours::forProcess()
{
    Neighbours n;
    n.trafficRates = [] {
        const std::pair<double, double> downUp = KilnCoreService::instance().trafficRates();
        return Future<std::pair<double, double>>::ready(std::make_pair(downUp.second, downUp.first));
    };
    n.cleanupPending = [] { return KilnCoreService::instance().cleanupPending(); };
    n.waitForRetainedCleanup = [](Duration budget) {
        static ConnectGate gate = ConnectGate::forService(KilnCoreService::instance());
        return gate.awaitCleanupSettled(budget);
    };
    n.tunnelMode = [] { return SettingsService::instance().tunnelMode(); };
    n.storeHistory = [](ConnectionHistoryEntry entry) { return SettingsService::instance().addConnectionHistory(entry); };
    n.endConnectionSession = [](const QString& reason) { ConnectionSessionTelemetry::instance().endConnectionSession(reason); };
    n.recoveryReconnecting = [] { return KilnCoreService::instance().connecting(); };
    return n;
}
