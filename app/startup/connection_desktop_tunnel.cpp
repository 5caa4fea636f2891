/*
 * Adapts the tunnel and the core service to the interface the desktop lifecycle works with.
 * Queries and commands are forwarded, while connection changes from the core and connect requests
 * from the tunnel come back out as this object's signals. Both services are held by reference and
 * must outlive it.
 */
#include "app/startup/connection_desktop_tunnel.h"

#include "app/connection/connect_gate.h"
#include "app/connection/tunnel.h"
#include "app/core/kiln_core_service.h"
#include "app/log/secure_logger.h"

ConnectionDesktopTunnel::ConnectionDesktopTunnel(Tunnel& tunnel, KilnCoreService& core, QObject* parent)
    : DesktopTunnel(parent)
    , m_tunnel(tunnel)
    , m_core(core)
{
    connect(&core, &KilnCoreService::connectedChanged, this, &DesktopTunnel::connectedChanged);
    // The tunnel keeps the listener, which may outlast this object; the guarded pointer then reads
    // null and the call does nothing.
    QPointer<ConnectionDesktopTunnel> self(this);
    tunnel.setConnectRequestListener([self](int attempts) {
        if (self)
            emit self->connectAttemptsChanged(attempts);
    });
}

Future<bool> ConnectionDesktopTunnel::disconnect()
{
    return m_tunnel.disconnect();
}

Future<bool> ConnectionDesktopTunnel::awaitRetainedCleanup(Duration budget)
{
    // The gate is a small value over the core service; keep it until the wait ends.
    auto gate = std::make_shared<ConnectGate>(ConnectGate::forService(m_core));
    Future<bool> settled = gate->awaitCleanupSettled(budget);
    // The callback is empty on purpose: its capture owns the gate once this function has returned.
    settled.onReady([gate] {});
    return settled;
}

bool ConnectionDesktopTunnel::isBusy() const
{
    // Waiting work counts as busy too: nothing running and one operation queued gives true.
    return m_tunnel.isBusy() || m_tunnel.queuedOperations() > 0;
}

bool ConnectionDesktopTunnel::connectRequested() const
{
    return m_tunnel.connectRequested();
}

bool ConnectionDesktopTunnel::isCoreRunning() const
{
    return m_core.connected();
}

void ConnectionDesktopTunnel::requestExpeditedLivenessProbe(const QString& reason)
{
    appLog(QStringLiteral("[Tunnel] expedited liveness probe requested: ") + reason);
    m_core.expediteLivenessProbe();
}
