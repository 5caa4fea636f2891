#include "app/presenters/tools/debug_grant_scope.h"

#include "app/api/airport_service.h"
#include "app/api/deployment_values.h"
#include "app/api/device_id_access.h"
#include "app/storage/session_cache.h"

DebugGrantScope::Sources DebugGrantScope::Sources::production()
{
    Sources s;
    s.airportId = [] {
        const QString id = AirportService::instance().airportId().trimmed();
        return id.isEmpty() ? DeploymentValues::defaultAirportId() : id;
    };
    s.generation = [] { return SessionCache::instance().generation(); };
    s.deviceId = [] { return DeviceIdAccess::production().deviceId(); };
    return s;
}

DebugGrantScope DebugGrantScope::current(const Sources& sources)
{
    DebugGrantScope scope;
    scope.airportId = sources.airportId();
    scope.generation = sources.generation();
    scope.deviceId = sources.deviceId();
    return scope;
}

bool DebugGrantScope::matches(const QString& airport, const std::optional<QString>& device, int sessionGeneration) const
{
    if (airportId != airport || generation != sessionGeneration)
        return false;
    return !deviceId || deviceId->isEmpty() || deviceId == device;
}

bool DebugGrantScope::stillCurrent(const Sources& sources) const
{
    try {
        return matches(sources.airportId(), sources.deviceId(), sources.generation());
    } catch (...) {
        return false;
    }
}
