#include "app/egress/entry_pool_scope.h"

#include "app/api/deployment_values.h"
#include "app/storage/account_id.h"

namespace EntryPoolScope {

std::optional<QString> scopeKey(const QString& airportId, const std::optional<QString>& storedAccountId, const Json* userInfo)
{
    std::optional<QString> hash;
    if (storedAccountId && !storedAccountId->trimmed().isEmpty())
        hash = authAccountHash(*storedAccountId);
    else if (userInfo)
        hash = authAccountHashOf(*userInfo);
    if (!hash)
        return std::nullopt;
    const QString tenant = airportId.isEmpty() ? DeploymentValues::defaultAirportId() : airportId;
    return compactJsonText(Json::array({ tenant.toStdString(), hash->toStdString() }));
}

} // namespace EntryPoolScope
