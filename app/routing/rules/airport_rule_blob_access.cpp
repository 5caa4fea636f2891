/*
 * Records the signed-in state a rule-blob download starts from and compares it later with the live
 * state. captureScope gathers the tenant, generations, device, key and token into a RuleBlobScope;
 * checkScope passes such a scope to RulesBlobGuards along with the current tenant and generations.
 * The state is read through the neighbours given at construction.
 */
#include "app/routing/rules/airport_rule_blob_access.h"

#include "app/api/airport_service.h"
#include "app/api/device_id_access.h"
#include "app/api/key_manager_access.h"
#include "app/api/request_scope.h"
#include "app/api/rules_blob_guards.h"

AirportRuleBlobAccess::AirportRuleBlobAccess(Neighbours neighbours)
    : m_n(std::move(neighbours))
{
}

AirportRuleBlobAccess& AirportRuleBlobAccess::production()
{
    // Built on the first call and kept for the process. The lambdas ask AirportService on each
    // call, so they give its current values and not those of construction time.
    static AirportRuleBlobAccess access(Neighbours { [] { return AirportService::instance().trustedOrigin(); },
        [] { return AirportService::instance().bootstrapGeneration(); }, RequestScope::production(), DeviceIdAccess::production(),
        KeyManagerAccess::production() });
    return access;
}

QUrl AirportRuleBlobAccess::blobUrl(const QStringList& segments) const
{
    return RulesBlobGuards::blobUrl(m_n.trustedOrigin(), segments);
}

QCoro::Task<RuleBlobScope> AirportRuleBlobAccess::captureScope(QString airportId)
{
    RuleBlobScope scope;
    scope.airportId = airportId.trimmed();
    // The generations are read before the first co_await. If they move on while the key or token
    // is awaited, the check at the end compares the old numbers with the new ones.
    scope.bootstrapGeneration = m_n.bootstrapGeneration();
    scope.sessionGeneration = m_n.scope.sessionGeneration();
    // A missing device identifier, like a missing token below, is stored as an empty string and
    // left to the check.
    scope.deviceId = m_n.devices.deviceId().value_or(QString());
    // The key identifier exists once the session key is loaded.
    if (m_n.keys.keyId().isEmpty())
        co_await m_n.keys.getKey();
    scope.keyId = m_n.keys.keyId();
    scope.token = (co_await m_n.keys.sessionToken()).value_or(QString());
    checkScope(scope);
    co_return scope;
}

void AirportRuleBlobAccess::checkScope(const RuleBlobScope& scope) const
{
    RulesBlobGuards::Scope request;
    request.tenant = scope.airportId;
    request.bootstrapGeneration = scope.bootstrapGeneration;
    request.deviceId = scope.deviceId;
    request.sessionGeneration = scope.sessionGeneration;
    request.keyId = scope.keyId;
    request.sessionToken = scope.token;
    RulesBlobGuards::checkScope(request, m_n.scope.airportId(), m_n.bootstrapGeneration(), m_n.scope.sessionGeneration());
}
