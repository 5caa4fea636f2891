#include "app/system_net/desktop_network_port.h"

#include "app/core/kiln_core_service.h"
#include "app/system_net/posix/linux_system_route_backend.h"
#include "app/system_net/system_route.h"
#include "app/system_net/tun/desktop_tun_session.h"

DesktopNetworkPort::DesktopNetworkPort(SystemRouteController& controller, PortsSource ports)
    : m_controller(controller)
    , m_ports(std::move(ports))
{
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
    static const std::shared_ptr<DesktopNetworkPort> port = std::make_shared<DesktopNetworkPort>(controller, [] {
        const KilnCoreService& core = KilnCoreService::instance();
        return OwnedPorts { core.httpPort(), core.socksPort() };
    });
    return port;
}
