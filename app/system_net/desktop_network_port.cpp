#include "app/system_net/desktop_network_port.h"

#include "app/core/kiln_core_service.h"
#include "app/log/secure_logger.h"
#include "app/system_net/posix/linux_system_route_backend.h"
#include "app/system_net/system_route.h"
#include "app/system_net/tun/desktop_tun_session.h"

DesktopNetworkPort::DesktopNetworkPort(SystemRouteController& controller, PortsSource ports, WatchedSession session)
    : m_controller(controller)
    , m_ports(std::move(ports))
    , m_session(std::move(session))
{
}

void DesktopNetworkPort::startSystemProxyWatchdog()
{
    stopSystemProxyWatchdog();
    if (!m_session.systemProxyMode || !m_session.systemProxyMode())
        return;
    if (!m_watchdog)
        m_watchdog = std::make_unique<SystemProxyWatchdog>([this] { return m_controller.checkSystemProxy(m_ports()); },
            [this](SystemProxyObservation o) { observe(o); }, [this] { return watchdogEligible(); });
    m_watchdog->start();
}

void DesktopNetworkPort::stopSystemProxyWatchdog()
{
    if (m_watchdog)
        m_watchdog->stop();
}

bool DesktopNetworkPort::watchdogEligible() const
{
    return m_session.systemProxyMode() && m_session.settled() && m_controller.pendingOperations() == 0;
}

void DesktopNetworkPort::observe(SystemProxyObservation observation)
{
    const QString name = systemProxyObservationName(observation);
    const std::optional<QString> reason = observation == SystemProxyObservation::healthy
        ? std::nullopt
        : std::optional<QString>(QStringLiteral("system proxy observation=") + name);
    if (reason != m_session.degradedReason())
        appLog(QStringLiteral("[KilnCore] system proxy observation=") + name + QStringLiteral("; Core and existing connections retained"));
    m_session.setDegradedReason(reason);
}

Future<void> DesktopNetworkPort::restoreSystemProxy()
{
    return m_controller.setSystemRouteSerialized(false, m_ports());
}

Future<void> DesktopNetworkPort::enableSystemProxy(OwnedPorts ports)
{
    return m_controller.setSystemRouteSerialized(true, ports);
}

void DesktopNetworkPort::endTunSession()
{
    if (m_tunSession)
        m_tunSession->finish();
}

Future<bool> DesktopNetworkPort::recoverDesktopProxyState()
{
    return m_controller.recoverStoredState(m_ports());
}

std::shared_ptr<DesktopNetworkPort> DesktopNetworkPort::forProcess()
{
    SystemRoute& route = SystemRoute::instance();
    static LinuxSystemRouteBackend backend(route.linuxCommands(), route.backups(), DesktopUserResolver::system());
    static SystemRouteController controller(backend);
    WatchedSession session;
    session.systemProxyMode = [] { return KilnCoreService::instance().tunnelMode() == TunnelMode::systemProxy; };
    session.settled = [] {
        const KilnCoreService& core = KilnCoreService::instance();
        return core.connected() && !core.connectionLockHeld() && !core.recoveryInProgress();
    };
    session.degradedReason = []() -> std::optional<QString> {
        const KilnCoreService& core = KilnCoreService::instance();
        if (!core.systemProxyDegraded())
            return std::nullopt;
        return core.systemProxyDegradedReason().value_or(QString());
    };
    session.setDegradedReason = [](std::optional<QString> reason) {
        KilnCoreService& core = KilnCoreService::instance();
        if (reason)
            core.markSystemProxyDegraded(*reason);
        else
            core.markSystemProxyHealthy();
    };
    static const std::shared_ptr<DesktopNetworkPort> port = std::make_shared<DesktopNetworkPort>(
        controller,
        [] {
            const KilnCoreService& core = KilnCoreService::instance();
            return OwnedPorts { core.httpPort(), core.socksPort() };
        },
        std::move(session));
    return port;
}
