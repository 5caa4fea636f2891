#include "app/nodes/node_text.h"

#include "app/platform/crypto.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace nodetext {

namespace {

// Length in bytes of a Unicode white-space character at the start of text, 0 when none.
size_t spaceAt(std::string_view t, size_t i)
{
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d))
        return 1;
    if (c < 0x80)
        return 0;
    auto byte = [&](size_t k) { return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0u; };
    if (c == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0))
        return 2;
    if (c == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80)
        return 3; // U+1680
    if (c == 0xe2 && byte(1) == 0x80) {
        const unsigned b = byte(2);
        if ((b >= 0x80 && b <= 0x8a) || b == 0xa8 || b == 0xa9 || b == 0xaf)
            return 3; // U+2000..200A, U+2028, U+2029, U+202F
    }
    if (c == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f)
        return 3; // U+205F
    if (c == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80)
        return 3; // U+3000
    if (c == 0xef && byte(1) == 0xbb && byte(2) == 0xbf)
        return 3; // U+FEFF
    return 0;
}

// Same test for a character ending at position end (exclusive): steps back over the
// continuation bytes to the character's first byte.
size_t spaceBefore(std::string_view t, size_t end)
{
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        const size_t start = end - len;
        if ((static_cast<unsigned char>(t[start]) & 0xc0) == 0x80)
            continue;
        return spaceAt(t, start) == len ? len : 0;
    }
    return 0;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}

} // namespace

std::string withoutWhiteSpace(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (const size_t n = spaceAt(text, i)) {
            i += n;
            continue;
        }
        out.push_back(text[i++]);
    }
    return out;
}

std::string_view trim(std::string_view text)
{
    size_t start = 0;
    while (start < text.size()) {
        const size_t n = spaceAt(text, start);
        if (!n)
            break;
        start += n;
    }
    size_t end = text.size();
    while (end > start) {
        const size_t n = spaceBefore(text, end);
        if (!n)
            break;
        end -= n;
    }
    return text.substr(start, end - start);
}

bool isBlank(std::string_view text)
{
    return trim(text).empty();
}

std::string asciiLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += sep;
        out += parts[i];
    }
    return out;
}

std::vector<std::string> splitTrimmed(std::string_view text, char sep)
{
    std::vector<std::string> out;
    for (auto piece : split(text, sep)) {
        auto t = trim(piece);
        if (!t.empty())
            out.emplace_back(t);
    }
    return out;
}

bool isValidUtf8(std::string_view s)
{
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (b & 0x3f);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff
            || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

qsizetype utf16Length(std::string_view s)
{
    qsizetype units = 0;
    for (unsigned char c : s) {
        if ((c & 0xc0) == 0x80)
            continue;
        units += (c >= 0xf0) ? 2 : 1;
    }
    return units;
}

std::optional<std::string> decodeBase64Url(std::string_view text)
{
    std::string s(text);
    for (char& c : s) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (s.size() % 4 != 0)
        s.push_back('=');
    return decodeBase64(s);
}

std::optional<std::string> decodeBase64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                if (!last || k < 2)
                    return std::nullopt;
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad)
                return std::nullopt; // data after padding
            v[k] = base64Value(c);
            if (v[k] < 0)
                return std::nullopt;
        }
        const uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out.push_back(char((bits >> 16) & 0xff));
        if (pad < 2)
            out.push_back(char((bits >> 8) & 0xff));
        if (pad < 1)
            out.push_back(char(bits & 0xff));
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out.push_back(char(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string percentDecodeLenient(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const int hi = text[i] == '%' && i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        const int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
        if (lo < 0) {
            out.push_back(text[i]);
            continue;
        }
        out.push_back(char(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::optional<std::int64_t> parseInt(std::string_view text)
{
    auto t = trim(text);
    if (t.empty())
        return std::nullopt;
    bool negative = false;
    if (t[0] == '+' || t[0] == '-') {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    }
    if (t.empty())
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
    if (ec != std::errc() || end != t.data() + t.size())
        return std::nullopt;
    if (negative) {
        if (magnitude > std::uint64_t(INT64_MAX) + 1)
            return std::nullopt;
        return std::int64_t(0 - magnitude);
    }
    if (magnitude > std::uint64_t(INT64_MAX))
        return std::nullopt;
    return std::int64_t(magnitude);
}

std::optional<std::int64_t> parseDecimalInt(std::string_view text)
{
    auto t = trim(text);
    if (!t.empty() && (t[0] == '+' || t[0] == '-'))
        t.remove_prefix(1);
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return parseInt(text);
}

std::string toHex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string sha256Hex(std::string_view bytes)
{
    const QByteArray digest = Crypto::sha256(QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())));
    return toHex(std::string_view(digest.constData(), size_t(digest.size())));
}

std::string kindName(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "Null";
    case Json::value_t::string:
        return "String";
    case Json::value_t::boolean:
        return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "int";
    case Json::value_t::number_float:
        return "double";
    case Json::value_t::array:
        return "List";
    case Json::value_t::object:
        return "Map";
    default:
        return "value";
    }
}

} // namespace nodetext
