#pragma once

// JSON keeps key order and integer-vs-float, because the system hashes and compares
// the compact texts it writes.
//
// How numbers print (texts built from these writers are hashed, so this never changes):
// - integers print as integers;
// - doubles print in the shortest form that reads back to the same double, with ".0"
//   added to integral values ("1.0", "0.1", "1e+21", "1e-07"): nlohmann's own format;
// - NaN and infinities have no JSON form and print as null.
//
// Nesting: no document here needs more than a few levels, and every reader and writer of
// values walks them recursively, so the parsers refuse a document whose arrays and objects
// nest deeper than kJsonMaxDepth, and the writers and lenient readers print an array or
// object below that depth (which only code can build) as null.

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>
#include <string>
#include <string_view>

using Json = nlohmann::ordered_json;

// The outermost array or object is level 1.
inline constexpr int kJsonMaxDepth = 64;

// One line, no blanks, keys in insertion order, UTF-8 unescaped.
std::string compactJsonStd(const Json& value);
QByteArray compactJson(const Json& value);
QString compactJsonText(const Json& value);

// A string as the compact writer prints it (quotes and escapes, UTF-8), straight from
// UTF-16 and appended to out: for texts of megabytes, with no copy between.
void appendCompactJsonString(QByteArray& out, QStringView text);
// The same for a Latin-1 text held as its bytes: byte for byte what the writer prints for it.
void appendLatin1JsonString(QByteArray& out, const QByteArray& text);

// As compact, with the keys of every object sorted by their UTF-8 bytes.
std::string canonicalJsonStd(const Json& value);
QByteArray canonicalJson(const Json& value);

// Equal values with object keys in any order (an ordered_json compares key order too).
bool jsonDeepEquals(const Json& a, const Json& b);
// Both absent, or both present and deep-equal.
bool jsonDeepEquals(const std::optional<Json>& a, const std::optional<Json>& b);

// Parses without throwing; nullopt for text that is not one JSON value, or nests too deep.
std::optional<Json> parseJson(const QByteArray& text);
std::optional<Json> parseJson(const std::string& text);
// As Json::parse: the same value, or Json::parse_error for text that is not one JSON value
// or nests too deep.
Json parseJsonOrThrow(std::string_view text);

// QString <-> JSON string helpers.
inline Json toJson(const QString& s)
{
    return Json(s.toStdString());
}
// Keeps a leading U+FEFF, which QString::fromStdString would drop.
QString toQString(const std::string& s);
