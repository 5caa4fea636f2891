#pragma once

// Strict readers of the identity records and the service's replies: a member counts only
// when it has the asked type. Nothing here throws.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

namespace IdentityJson {

// The member when it exists and is not null.
const Json* present(const Json& object, const char* key);
std::optional<QString> text(const Json& object, const char* key);
// An integer that fits 64 bits; a float is not one.
std::optional<qint64> integer(const Json& object, const char* key);
std::optional<bool> boolean(const Json& object, const char* key);
// Any number, as a double.
std::optional<double> number(const Json& object, const char* key);

bool isInt64(const Json& value);
// A number truncated toward zero into the 64-bit range (non-finite gives 0); call on a number.
qint64 truncatedInteger(const Json& number);

} // namespace IdentityJson
