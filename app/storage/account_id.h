#pragma once

// The account identifier of a user record, as every subsystem reads it, and the account hash
// that keys per-account state without revealing the identifier.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

// The first of "id", "v2b_user_id", "uid", "uuid", "auth_data", "email" that is a text
// (trimmed) or an integer (in decimal), not empty, not "0", "none", "null" or "false" in any
// letter case, at most 512 bytes of UTF-8 and free of control characters.
std::optional<QString> accountIdOf(const Json& record);

// Lower-case hex SHA-256 of "tarnwell-auth-account-v1", one zero byte and the trimmed id.
QString authAccountHash(const QString& accountId);
// authAccountHash of accountIdOf(record); none without an id.
std::optional<QString> authAccountHashOf(const Json& record);
