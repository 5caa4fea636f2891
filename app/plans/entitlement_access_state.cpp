#include "app/plans/entitlement_access_state.h"

#include <array>
#include <utility>

namespace {

struct Entry {
    EntitlementAccessState state;
    std::string_view wire;
    const char* name;
};

constexpr std::array<Entry, 8> kStates { {
    { EntitlementAccessState::active, "active", "active" },
    { EntitlementAccessState::expired, "expired", "expired" },
    { EntitlementAccessState::overQuota, "over_quota", "overQuota" },
    { EntitlementAccessState::banned, "banned", "banned" },
    { EntitlementAccessState::disabled, "disabled", "disabled" },
    { EntitlementAccessState::deleted, "deleted", "deleted" },
    { EntitlementAccessState::inactive, "inactive", "inactive" },
    { EntitlementAccessState::unknown, "unknown", "unknown" },
} };

} // namespace

std::optional<EntitlementAccessState> entitlementAccessStateFromWire(std::string_view wire)
{
    for (const Entry& e : kStates)
        if (e.wire == wire)
            return e.state;
    return std::nullopt;
}

QString entitlementAccessStateName(EntitlementAccessState state)
{
    for (const Entry& e : kStates)
        if (e.state == state)
            return QString::fromLatin1(e.name);
    return QStringLiteral("unknown");
}

QString entitlementAccessStateText(EntitlementAccessState state)
{
    return QStringLiteral("EntitlementAccessState.") + entitlementAccessStateName(state);
}
