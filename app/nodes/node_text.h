#pragma once

// Small text helpers shared by the node parsers and builders. Texts inside the node code are
// UTF-8 std::strings (the option map is JSON); QString appears only at the record's fields.

#include "app/runtime/json.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodetext {

// Trims white space as the system's texts do: ASCII blanks and the Unicode space
// characters, the byte-order mark included.
std::string_view trim(std::string_view text);
inline std::string trimmed(std::string_view text)
{
    return std::string(trim(text));
}
bool isBlank(std::string_view text);
// The text with every white-space character (the same set as trim) removed.
std::string withoutWhiteSpace(std::string_view text);

std::string asciiLower(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool contains(std::string_view text, std::string_view part);

// Splits at every occurrence of sep (empty pieces kept).
std::vector<std::string_view> split(std::string_view text, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Split at sep, trim each part, drop the empty ones.
std::vector<std::string> splitTrimmed(std::string_view text, char sep);

bool isValidUtf8(std::string_view bytes);
// Length in UTF-16 units, as the system counts text length.
qsizetype utf16Length(std::string_view text);

// Strict base64 of the standard alphabet that also takes "-" and "_"; the length must be a
// multiple of 4. nullopt on any bad character or padding.
std::optional<std::string> decodeBase64(std::string_view text);
// The URL-safe alphabet with the padding left off, as links carry it.
std::optional<std::string> decodeBase64Url(std::string_view text);

// Percent-decoding to bytes; nullopt on a malformed escape. plusAsSpace for query texts.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace);
// Decodes each "%" followed by two hex digits; any other "%" stays as written. Never fails.
std::string percentDecodeLenient(std::string_view text);

// Integer parse of a decimal (or 0x hexadecimal) text with optional sign, surrounding blanks
// allowed; nullopt when it does not parse or does not fit.
std::optional<std::int64_t> parseInt(std::string_view text);
// The same without the hexadecimal form, for fields that are decimal by definition.
std::optional<std::int64_t> parseDecimalInt(std::string_view text);

std::string toHex(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);

inline QString qstringFrom(const std::string& s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}
inline std::string stdStringFrom(const QString& s)
{
    return s.toStdString();
}

// Name of a value's kind, as it appears in "got ..." messages.
std::string kindName(const Json& value);

} // namespace nodetext
