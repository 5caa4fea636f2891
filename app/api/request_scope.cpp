#include "app/api/request_scope.h"

#include "app/api/api_errors.h"
#include "app/api/deployment_values.h"
#include "app/api/session_cache_access.h"

RequestScope::RequestScope(std::function<QString()> airportId, SessionCacheAccess& sessions)
    : m_airportId(std::move(airportId))
    , m_sessions(sessions)
{
}

RequestScope& RequestScope::production()
{
    static RequestScope scope(&DeploymentValues::defaultAirportId, SessionCacheAccess::production());
    return scope;
}

qint64 RequestScope::sessionGeneration() const
{
    return m_sessions.generation();
}

void RequestScope::ensure(const QString& tenantId, qint64 sessionGeneration) const
{
    if (airportId() != tenantId || m_sessions.generation() != sessionGeneration)
        throw RequestScopeChanged();
}
