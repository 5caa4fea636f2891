/*
 * Turns a heartbeat reply into a result by setting defaults first and letting the members present
 * override them, so an empty object gives a valid device and 300.
 */
#include "app/identity/heartbeat_result.h"

#include "app/identity/identity_errors.h"
#include "app/identity/identity_json.h"

HeartbeatResult HeartbeatResult::fromJson(const Json& reply)
{
    if (!reply.is_object())
        throw IdentityFormatError(QStringLiteral("heartbeat reply is not an object"));
    HeartbeatResult result;
    result.isValid = true;
    result.nextHeartbeat = 300;
    if (const Json* valid = IdentityJson::present(reply, "is_valid")) {
        if (!valid->is_boolean())
            throw IdentityFormatError(QStringLiteral("heartbeat is_valid malformed"));
        result.isValid = valid->get<bool>();
    }
    if (const Json* next = IdentityJson::present(reply, "next_heartbeat")) {
        // A member of the wrong type throws instead of falling back to the default 300, and the
        // partly filled result is lost.
        if (!IdentityJson::isInt64(*next))
            throw IdentityFormatError(QStringLiteral("heartbeat next_heartbeat malformed"));
        result.nextHeartbeat = next->get<qint64>();
    }
    result.subscriptionVersion = IdentityJson::text(reply, "subscription_version");
    return result;
}
