#include "app/connection/tunnel_adoption.h"

#include "app/core/kiln_core_service.h"
#include "app/log/breadcrumbs.h"
#include "app/log/connection_session_tracker.h"
#include "app/log/secure_logger.h"
#include "app/platform/desktop_notifications.h"
#include "app/platform/platform_services.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"

#include <QUuid>

using Status = TunnelStatusScreen::Status;

TunnelAdoption::TunnelAdoption(TunnelStatusScreen& screen, Neighbours neighbours, QObject* parent)
    : QObject(parent)
    , m_screen(screen)
    , m_n(std::move(neighbours))
{
}

void TunnelAdoption::attachStreams()
{
    if (m_attached || !m_n.core)
        return;
    m_attached = true;
    connect(m_n.core, &KilnCoreService::cleanupPendingChanged, this, [this](bool pending) {
        if (m_screen.mounted())
            m_screen.updateTransitionPresentation(pending);
    });
    connect(m_n.core, &KilnCoreService::connectingChanged, this, &TunnelAdoption::onCoreConnectingChanged);
    connect(m_n.core, &KilnCoreService::connectedChanged, this, &TunnelAdoption::onTunnelConnectedChanged);
}

void TunnelAdoption::setTunnelActive(bool active)
{
    if (m_n.setTunnelActive)
        m_n.setTunnelActive(active);
}

void TunnelAdoption::breadcrumb(const QString& message)
{
    if (m_n.breadcrumbs)
        m_n.breadcrumbs->recordState(message);
}

bool TunnelAdoption::screenBusy() const
{
    const Status status = m_screen.status();
    return m_screen.toggling() || status == Status::connecting || status == Status::disconnecting;
}

Future<bool> TunnelAdoption::runStartupStep()
{
    return toFuture(startupStepTask(QPointer<TunnelAdoption>(this)));
}

QCoro::Task<bool> TunnelAdoption::startupStepTask(QPointer<TunnelAdoption> self)
{
    bool answered = false;
    std::exception_ptr recoveryFailure;
    try {
        Future<void> recovering = self->m_n.recoverDesktopNetworkState();
        co_await recovering;
    } catch (...) {
        recoveryFailure = std::current_exception();
    }
    if (!self)
        co_return false;
    if (recoveryFailure) {
        const QString error = describeException(recoveryFailure);
        appLog(QStringLiteral("[RootShell] Desktop network recovery failed: ") + error + QLatin1Char('\n'));
        if (self->m_screen.mounted() && self->m_n.cleanupPending()) {
            self->m_screen.updateTransitionPresentation(true);
            self->m_screen.setStatusText(self->m_screen.failureText(self->m_n.lastError().value_or(error)));
        }
    } else {
        try {
            Future<void> checking = self->checkInitialTunnelStatus();
            co_await checking;
            answered = true;
        } catch (...) {
            appLog(QStringLiteral("[RootShell] Initial tunnel status check failed: ") + describeException(std::current_exception())
                + QLatin1Char('\n'));
        }
    }
    if (!self)
        co_return answered;
    if (!answered || self->m_n.cleanupPending())
        self->setTunnelActive(true);
    co_return answered;
}

Future<void> TunnelAdoption::checkInitialTunnelStatus()
{
    return toFuture(initialStatusTask(QPointer<TunnelAdoption>(this)));
}

QCoro::Task<void> TunnelAdoption::initialStatusTask(QPointer<TunnelAdoption> self)
{
    if (!self || !self->m_screen.mounted())
        co_return;
    if (self->m_n.cleanupPending()) {
        self->setTunnelActive(true);
        self->m_screen.updateTransitionPresentation(true);
        co_return;
    }
    if (self->screenBusy())
        co_return;
    bool connected = false;
    try {
        Future<bool> asking = withTimeout(self->m_n.isConnected(), Duration(2000), *self->m_n.clock);
        connected = co_await asking;
    } catch (...) {
        const QString error = describeException(std::current_exception());
        appLog(QStringLiteral("[Connection] Native tunnel status unavailable during initial check: ") + error);
        if (self && self->m_screen.mounted() && !self->screenBusy())
            self->setTunnelActive(true);
        co_return;
    }
    if (!self || !self->m_screen.mounted() || self->screenBusy())
        co_return;
    self->setTunnelActive(connected ? true : self->m_n.isBusy());
    if (connected && self->m_screen.status() != Status::connected) {
        self->adoptRunningTunnel();
    } else if (!connected && self->m_screen.status() == Status::connected) {
        self->m_screen.recordConnectionHistory();
        self->m_n.endSession(QStringLiteral("status_check_disconnected"));
        if (self->m_screen.mounted())
            self->m_screen.show(Status::disconnected, self->m_screen.texts().disconnected);
    }
}

void TunnelAdoption::adoptRunningTunnel()
{
    const std::optional<Json> details = m_n.runningSessionDetails ? m_n.runningSessionDetails() : std::nullopt;
    if (!m_screen.mounted())
        return;
    const std::optional<ServerNode> node = m_screen.selectedNode();
    if (!m_n.sessions->current() && node) {
        std::optional<QString> requestedId;
        if (details && details->is_object()) {
            const auto it = details->find("connection_session_id");
            if (it != details->end() && it->is_string())
                requestedId = toQString(it->get<std::string>());
        }
        const TunnelMode mode = m_n.core->connected() ? m_n.core->tunnelMode() : m_n.core->effectiveTunnelMode();
        const std::shared_ptr<ConnectionSession> session = m_n.sessions->begin(QString::fromLatin1(kHostPlatformName),
            m_screen.routeModeName(), storedTunnelModeText(mode), requestedId, ConnectionSessionTracker::NodeFacts::of(*node));
        const QString outcome = QStringLiteral("restored_existing_session");
        m_n.recordSessionEvent(session, TelemetryEventType::connectionSessionStart, outcome);
        m_n.sessions->promote(session);
        m_n.recordSessionEvent(session, TelemetryEventType::connectionSessionConnected, outcome);
    }
    m_screen.show(Status::connected, m_screen.texts().connected);
    m_screen.markConnectedSince();
    m_screen.zeroByteCounters();
    m_screen.startStatsTicker();
}

void TunnelAdoption::onCoreConnectingChanged(bool connecting)
{
    if (!m_screen.mounted())
        return;
    m_screen.setCoreReconnecting(connecting);
    if (connecting) {
        m_screen.stopStatsTicker();
        m_screen.setToggling(true);
        m_screen.show(Status::connecting, m_screen.texts().connecting);
        return;
    }
    if (m_screen.actionPending())
        return;
    spawn(toFuture(connectingFalseTask(QPointer<TunnelAdoption>(this))), QStringLiteral("reconnect outcome"));
}

QCoro::Task<void> TunnelAdoption::connectingFalseTask(QPointer<TunnelAdoption> self)
{
    Future<bool> asking = self->m_n.isConnected();
    const bool connected = co_await asking;
    if (!self)
        co_return;
    self->setTunnelActive(connected);
    TunnelStatusScreen& screen = self->m_screen;
    const auto stillOurs = [self, &screen] { return self && screen.mounted() && !screen.coreReconnecting() && !screen.actionPending(); };
    if (!stillOurs())
        co_return;
    if (screen.status() == Status::disconnecting) {
        screen.setToggling(false);
    } else if (connected) {
        screen.markConnectedSince();
        screen.startStatsTicker();
        screen.setToggling(false);
        screen.show(Status::connected, screen.texts().connected);
    } else {
        // The recovery gave up.
        screen.recordConnectionHistory();
        if (!stillOurs())
            co_return;
        self->m_n.endSession(QStringLiteral("auto_reconnect_failed"));
        if (screen.mounted() && !screen.coreReconnecting()) {
            screen.stopStatsTicker();
            screen.setToggling(false);
            screen.show(Status::disconnected, screen.texts().disconnected);
            screen.zeroRates();
        }
    }
}

void TunnelAdoption::onTunnelConnectedChanged(bool connected)
{
    setTunnelActive(connected);
    if (!m_screen.mounted())
        return;
    breadcrumb(connected ? QStringLiteral("tunnel connected") : QStringLiteral("tunnel disconnected"));
    if (m_n.setTrayConnected)
        m_n.setTrayConnected(connected);
    if (!connected && (m_screen.coreReconnecting() || m_n.coreConnecting())) {
        onCoreConnectingChanged(true);
        return;
    }
    // A running user action reads its own result.
    if (m_screen.toggling())
        return;
    const std::optional<Duration> since = m_screen.sinceLastStatusChange();
    if (since && *since < Duration(500))
        return;
    if (!connected && m_screen.status() == Status::connected) {
        bool visible = true;
        try {
            visible = m_n.windowVisible ? m_n.windowVisible() : true;
        } catch (...) {
            appLog(QStringLiteral("[Connection] Window visibility unavailable: ") + describeException(std::current_exception()));
        }
        if (!visible)
            spawn(notifyUnexpectedDisconnect(), QStringLiteral("unexpected-disconnect notification"));
        m_screen.recordConnectionHistory();
        m_n.endSession(QStringLiteral("unexpected_disconnect"));
        if (m_screen.mounted()) {
            m_screen.stopStatsTicker();
            m_screen.noteStatusChange();
            m_screen.show(Status::disconnected, m_screen.texts().disconnected);
            m_screen.zeroRates();
        }
    } else if (connected && m_screen.status() != Status::connected) {
        // A connect finished after the screen stopped waiting for it.
        m_screen.markConnectedSince();
        m_screen.zeroByteCounters();
        m_screen.startStatsTicker();
        m_screen.noteStatusChange();
        m_screen.show(Status::connected, m_screen.texts().connected);
    }
}

Future<void> TunnelAdoption::notifyUnexpectedDisconnect()
{
    return toFuture(notifyTask(QPointer<TunnelAdoption>(this)));
}

QCoro::Task<void> TunnelAdoption::notifyTask(QPointer<TunnelAdoption> self)
{
    const TunnelStatusScreen::Texts texts = self->m_screen.texts();
    DesktopNotifications::Notification notification;
    notification.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    notification.title = texts.connectionLostTitle;
    notification.body = texts.connectionLostBody;
    notification.silent = false;
    try {
        Future<void> showing = self->m_n.notifications->show(notification);
        co_await showing;
        if (self)
            self->breadcrumb(QStringLiteral("notify unexpected_disconnect while hidden"));
    } catch (...) {
        appLog(QStringLiteral("[ConnectionMixin] Failed to deliver unexpected-disconnect toast: ")
            + describeException(std::current_exception()) + QLatin1Char('\n'));
    }
}
