#pragma once

// The GVariant text form that gsettings reads and prints, for the few types the proxy
// schemas use: strings, string arrays and integers.

#include <QString>
#include <QStringList>

#include <optional>

namespace GVariantText {

// 'text' with backslash, quote and control characters escaped.
QString quote(const QString& text);
// ['a', 'b'], or @as [] when empty.
QString stringArray(const QStringList& items);

// A string as gsettings prints it ('x' or "x", with escapes); none for anything else.
std::optional<QString> parseString(const QString& text);
// A string array as gsettings prints it (['a', "b's"], [], @as []); none for anything else.
std::optional<QStringList> parseStringArray(const QString& text);
// An integer, optionally with a type prefix ("int32 8080"); none for anything else.
std::optional<qint64> parseInteger(const QString& text);

} // namespace GVariantText
