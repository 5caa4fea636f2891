#pragma once

// The lenient readers of the order and payment replies: the service's fields arrive as
// numbers, texts or booleans interchangeably.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

// A boolean as is, a number equal to 1, or the text "true" or "1" (trimmed, any case).
bool lenientBool(const Json& value);
// A number, or a text that parses as one after trimming; none unless finite and not negative.
std::optional<double> lenientAmount(const Json& value);
// A text without code units below U+0020 and without U+007F.
bool hasNoControlCharacters(const QString& text);
