#pragma once

// Lenient readers of decoded JSON values. None of them throws.

#include "app/runtime/json.h"

#include <optional>
#include <string>

// Absent (missing or null) stays absent; a text is returned as is (not trimmed); any other
// value gives its text form (numbers as written, lists "[a, b]", maps "{k: v}").
std::optional<std::string> jsonString(const Json& value);
std::optional<std::string> jsonString(const Json* value);

// The text form of any value, "null" for null; like the writers, it reads an array or object
// nested deeper than kJsonMaxDepth as null.
std::string jsonTextForm(const Json& value);

// A map with text keys: the object itself (not a copy), or nullptr for anything else.
// Decoded objects always have text keys, so no re-keying is needed.
const Json* jsonMap(const Json& value);
const Json* jsonMap(const Json* value);

// The entry under key when it exists and is not null ("present"); nullptr otherwise.
const Json* jsonEntry(const Json& map, std::string_view key);
