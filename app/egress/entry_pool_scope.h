#pragma once

// The account scope the entry pool's state and cache belong to: the compact JSON text of
// [tenant id, account hash].

#include "app/runtime/json.h"

#include <QString>

#include <optional>

namespace EntryPoolScope {

// The scope for a tenant (empty: the built-in tenant) and the session's account: the stored
// account id when it is not blank, else the user record's; none without either.
std::optional<QString> scopeKey(const QString& airportId, const std::optional<QString>& storedAccountId, const Json* userInfo);

} // namespace EntryPoolScope
