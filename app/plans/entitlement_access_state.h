#pragma once

// The account's access state as the entitlement watch reports it, with its wire values.

#include <QString>

#include <optional>
#include <string_view>

enum class EntitlementAccessState { active, expired, overQuota, banned, disabled, deleted, inactive, unknown };

// "active", "expired", "over_quota", "banned", "disabled", "deleted", "inactive", "unknown";
// none for any other text.
std::optional<EntitlementAccessState> entitlementAccessStateFromWire(std::string_view wire);
// The member's name ("overQuota").
QString entitlementAccessStateName(EntitlementAccessState state);
// "EntitlementAccessState." followed by the member's name.
QString entitlementAccessStateText(EntitlementAccessState state);
