#pragma once

// Field readers and hashing shared by the core's status records: integer fields take an
// integer or a truncated number (else the default), text fields a text, list fields the
// text elements of an array. Hashes combine in a fixed order; only their consistency
// with equality matters.

#include "app/runtime/json.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace StatusRecordFields {

qint64 integer(const Json& doc, const char* key, qint64 fallback = 0);
std::optional<qint64> optionalInteger(const Json& doc, const char* key);
QString text(const Json& doc, const char* key, const QString& fallback = QString());
std::optional<QString> optionalText(const Json& doc, const char* key);
bool boolean(const Json& doc, const char* key);
QStringList texts(const Json& doc, const char* key);

// "[a, b]"; "null" for none.
QString listText(const QStringList& items);
QString valueText(const std::optional<QString>& value);
QString valueText(const std::optional<qint64>& value);

inline void combine(size_t& seed, size_t value)
{
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
size_t hashOf(const QString& value);
size_t hashOf(qint64 value);
size_t hashOf(bool value);
size_t hashOf(const std::optional<QString>& value);
size_t hashOf(const std::optional<qint64>& value);
size_t hashOf(const QStringList& values);

template <typename... T> size_t hashAll(const T&... values)
{
    size_t seed = 0;
    (combine(seed, hashOf(values)), ...);
    return seed;
}

} // namespace StatusRecordFields
