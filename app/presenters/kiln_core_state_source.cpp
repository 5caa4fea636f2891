#include "app/presenters/kiln_core_state_source.h"

#include "app/core/kiln_core_service.h"

KilnCoreStateSource::KilnCoreStateSource(KilnCoreService& service, std::function<void()> userDisconnect, QObject* parent)
    : m_service(service)
    , m_userDisconnect(std::move(userDisconnect))
{
    setParent(parent);
    connect(&service, &KilnCoreService::failClosedChanged, this, &CoreStateSource::failClosedChanged);
    connect(&service, &KilnCoreService::connectingChanged, this, &CoreStateSource::recoveryReconnectingChanged);
    connect(&service, &KilnCoreService::connectedChanged, this, &CoreStateSource::runningChanged);
}

bool KilnCoreStateSource::failClosed() const
{
    return m_service.failClosed();
}

bool KilnCoreStateSource::recoveryReconnecting() const
{
    return m_service.connecting();
}

bool KilnCoreStateSource::running() const
{
    return m_service.connected();
}

bool KilnCoreStateSource::systemProxyDegraded() const
{
    return m_service.systemProxyDegraded();
}

std::optional<QString> KilnCoreStateSource::systemProxyDegradedReason() const
{
    return m_service.systemProxyDegradedReason();
}

int KilnCoreStateSource::httpPort() const
{
    return m_service.httpPort();
}

int KilnCoreStateSource::socksPort() const
{
    return m_service.socksPort();
}

void KilnCoreStateSource::disconnectByUser()
{
    if (m_userDisconnect)
        m_userDisconnect();
}
