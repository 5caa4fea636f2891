#include "app/runtime/json.h"

#include <array>

#include <QStringDecoder>

namespace {

Json sortedCopy(const Json& value)
{
    if (value.is_object()) {
        std::map<std::string, const Json*> byKey;
        for (auto it = value.begin(); it != value.end(); ++it)
            byKey.emplace(it.key(), &it.value());
        Json out = Json::object();
        for (const auto& [key, child] : byKey)
            out[key] = sortedCopy(*child);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& child : value)
            out.push_back(sortedCopy(child));
        return out;
    }
    return value;
}

} // namespace

std::string compactJsonStd(const Json& value)
{
    // replace: invalid UTF-8 in a string must not throw out of a writer.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QByteArray compactJson(const Json& value)
{
    return QByteArray::fromStdString(compactJsonStd(value));
}

QString compactJsonText(const Json& value)
{
    return QString::fromStdString(compactJsonStd(value));
}

namespace {

// How the compact writer prints each ASCII character: 0 as it is, 'u' as "\u00xx", any
// other letter after a backslash.
constexpr std::array<char, 128> kAsciiEscapes = [] {
    std::array<char, 128> table {};
    for (int c = 0; c < 0x20; ++c)
        table[c] = 'u';
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    return table;
}();

} // namespace

void appendCompactJsonString(QByteArray& out, QStringView text)
{
    static const char hexDigits[] = "0123456789abcdef";
    // At most six bytes per unit ("\u001f"), two quotes; the pages reserved and not used
    // are never touched.
    const qsizetype start = out.size();
    out.resize(start + 6 * text.size() + 2);
    char* p = out.data() + start;
    *p++ = '"';
    const char16_t* units = text.utf16();
    const qsizetype count = text.size();
    for (qsizetype i = 0; i < count; ++i) {
        const char16_t c = units[i];
        if (c < 0x80) {
            const char escape = kAsciiEscapes[c];
            if (escape == 0) {
                *p++ = char(c);
            } else if (escape == 'u') {
                *p++ = '\\';
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = hexDigits[c >> 4];
                *p++ = hexDigits[c & 0xf];
            } else {
                *p++ = '\\';
                *p++ = escape;
            }
            continue;
        }
        char32_t code = c;
        if (QChar::isHighSurrogate(c) && i + 1 < count && QChar::isLowSurrogate(units[i + 1])) {
            code = QChar::surrogateToUcs4(c, units[++i]);
        } else if (QChar::isSurrogate(c)) {
            *p++ = '?'; // what QString::toUtf8 writes for a lone half
            continue;
        }
        if (code < 0x800) {
            *p++ = char(0xc0 | (code >> 6));
        } else if (code < 0x10000) {
            *p++ = char(0xe0 | (code >> 12));
            *p++ = char(0x80 | ((code >> 6) & 0x3f));
        } else {
            *p++ = char(0xf0 | (code >> 18));
            *p++ = char(0x80 | ((code >> 12) & 0x3f));
            *p++ = char(0x80 | ((code >> 6) & 0x3f));
        }
        *p++ = char(0x80 | (code & 0x3f));
    }
    *p++ = '"';
    out.truncate(p - out.constData());
}

std::string canonicalJsonStd(const Json& value)
{
    return compactJsonStd(sortedCopy(value));
}

QByteArray canonicalJson(const Json& value)
{
    return QByteArray::fromStdString(canonicalJsonStd(value));
}

std::optional<Json> parseJson(const std::string& text)
{
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

std::optional<Json> parseJson(const QByteArray& text)
{
    return parseJson(text.toStdString());
}

QString toQString(const std::string& s)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(s.data(), qsizetype(s.size())));
}
