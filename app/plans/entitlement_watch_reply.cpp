#include "app/plans/entitlement_watch_reply.h"

#include "app/runtime/json_readers.h"

#include <limits>

namespace {

std::optional<bool> flag(const Json& reply, const char* key)
{
    const auto it = reply.find(key);
    if (it == reply.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

} // namespace

std::optional<EntitlementWatchReply> EntitlementWatchReply::parse(const Json& reply, qint64 cursor)
{
    if (!reply.is_object())
        return std::nullopt;
    const auto schema = reply.find("schema_version");
    if (schema == reply.end() || !schema->is_number_integer() || schema->get<qint64>() != 1)
        return std::nullopt;
    const auto changed = flag(reply, "changed");
    const auto coalesced = flag(reply, "coalesced");
    const auto snapshotRequired = flag(reply, "snapshot_required");
    if (!changed || !coalesced || !snapshotRequired)
        return std::nullopt;
    const auto generation = reply.find("generation");
    if (generation == reply.end() || !generation->is_number_integer()
        || (generation->is_number_unsigned() && generation->get<quint64>() > quint64(std::numeric_limits<qint64>::max())))
        return std::nullopt;
    const qint64 g = generation->get<qint64>();
    if (g < 0)
        return std::nullopt;
    const auto state = reply.find("access_state");
    if (state == reply.end() || !state->is_string())
        return std::nullopt;
    const auto accessState = entitlementAccessStateFromWire(state->get<std::string>());
    if (!accessState)
        return std::nullopt;
    const auto reason = reply.find("reason_code");
    if (reason == reply.end() || !(reason->is_null() || reason->is_string()))
        return std::nullopt;

    if (g < cursor)
        return std::nullopt;
    const bool advanced = g > cursor;
    if (*changed != advanced || *snapshotRequired != advanced || *coalesced != (advanced && g - cursor > 1))
        return std::nullopt;

    EntitlementWatchReply r;
    r.changed = *changed;
    r.generation = g;
    r.accessState = *accessState;
    if (reason->is_string())
        r.reasonCode = toQString(reason->get<std::string>());
    r.snapshotRequired = *snapshotRequired;
    return r;
}
