#pragma once

// Normalisers used on every document of the core, and the TUN data-plane reading of the
// runtime status. None of them throws.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

namespace CoreDocument {

// The value's text form, trimmed; none when that is empty or "null" (a missing value too).
std::optional<QString> optionalText(const Json* value);
// An integer as is, another number truncated, else the text form parsed as a decimal integer.
std::optional<qint64> optionalInt(const Json* value);
// A new object with the same entries, or none for anything but an object.
std::optional<Json> copyJsonMap(const Json* value);
// The member key of doc, or nullptr.
const Json* member(const std::optional<Json>& doc, const char* key);
const Json* member(const Json& doc, const char* key);

// "Core has no active TUN data plane" for state "inactive", the error (or "Core TUN data-plane
// task exited unexpectedly") for state "failed", each only with "schema_version" 1; else none.
std::optional<QString> tunDataPlaneProblem(const std::optional<Json>& status);

} // namespace CoreDocument
