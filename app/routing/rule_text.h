#pragma once

// Text helpers of the routing-rules code. "Trimmed" means what the rule texts have always
// meant by it: Unicode white space and the byte-order mark U+FEFF go at both ends.

#include "app/runtime/json.h"

#include <QString>
#include <QStringView>

#include <optional>

QStringView trimmedView(QStringView text);
inline QString trimmedText(QStringView text)
{
    return trimmedView(text).toString();
}

// a followed by b, in one allocation.
QString concat(QStringView a, QStringView b);

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isStrictUtf8(const char* data, qsizetype size);
// The text of strict UTF-8 bytes (a leading byte-order mark kept as U+FEFF), or none.
std::optional<QString> decodeStrictUtf8(const char* data, qsizetype size);

// The UTF-8 bytes of text, counted without building them.
qsizetype utf8Length(QStringView text);

// A JSON value's text form (a text as it is, another value as written), none for a missing
// or null value; a leading U+FEFF is kept.
std::optional<QString> jsonText(const Json* value);
// As jsonText, trimmed; none when that leaves nothing.
std::optional<QString> jsonTrimmedText(const Json* value);
