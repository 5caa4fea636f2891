#pragma once

// The account scope the entry pool's state and cache belong to: the compact JSON text of
// [tenant id, account hash]. The account hash never reveals the account id: it is the hex
// SHA-256 of a domain label, a NUL and the trimmed id.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

namespace EntryPoolScope {

// Lower-case hex SHA-256 of "tarnwell-auth-account-v1", one zero byte, the trimmed id.
QString authAccountHash(const QString& accountId);
// authAccountHash of accountIdOf(user); none without an id.
std::optional<QString> authAccountHashOf(const Json& user);

// The scope for a tenant (empty: the built-in tenant) and the session's account: the stored
// account id when it is not blank, else the user record's; none without either.
std::optional<QString> scopeKey(const QString& airportId, const std::optional<QString>& storedAccountId, const Json* userInfo);

} // namespace EntryPoolScope
