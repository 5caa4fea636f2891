#pragma once

// The account identifier of a user record, as every subsystem reads it.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

// The first of "id", "v2b_user_id", "uid", "uuid", "auth_data", "email" that is a text
// (trimmed) or an integer (in decimal), not empty, not "0", "none", "null" or "false" in any
// letter case, at most 512 bytes of UTF-8 and free of control characters.
std::optional<QString> accountIdOf(const Json& record);
