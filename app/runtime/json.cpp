#include "app/runtime/json.h"
#include "app/runtime/json_size.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include <QStringDecoder>

namespace {

// Whether the array or object value (at level) holds one below the depth limit. The
// recursion ends at the limit, however deep the value goes.
bool nestsTooDeep(const Json& value, int level)
{
    if (level > kJsonMaxDepth)
        return true;
    // Straight over the containers: every compact write pays for this walk.
    const auto deeper = [level](const Json& child) { return child.is_structured() && nestsTooDeep(child, level + 1); };
    if (value.is_object()) {
        for (const auto& member : value.get_ref<const Json::object_t&>()) {
            if (deeper(member.second))
                return true;
        }
        return false;
    }
    for (const Json& child : value.get_ref<const Json::array_t&>()) {
        if (deeper(child))
            return true;
    }
    return false;
}

// An empty array or object with room for value's elements, so that appending them copies
// none a second time. Keys of a decoded object are unique: members are appended without the
// search of operator[].
Json emptyLike(const Json& value)
{
    Json out = value.is_object() ? Json::object() : Json::array();
    if (value.is_object())
        out.get_ref<Json::object_t&>().reserve(value.size());
    else
        out.get_ref<Json::array_t&>().reserve(value.size());
    return out;
}

// value with every array or object below the depth limit replaced by null; with sortKeys,
// the members of each object sorted by their keys' UTF-8 bytes.
Json boundedCopy(const Json& value, int level, bool sortKeys)
{
    if (!value.is_structured())
        return value;
    if (level > kJsonMaxDepth)
        return nullptr;
    Json out = emptyLike(value);
    if (value.is_array()) {
        auto& elements = out.get_ref<Json::array_t&>();
        for (const Json& child : value)
            elements.push_back(boundedCopy(child, level + 1, sortKeys));
        return out;
    }
    auto& members = out.get_ref<Json::object_t&>();
    if (!sortKeys) {
        for (auto it = value.begin(); it != value.end(); ++it)
            members.emplace_back(it.key(), boundedCopy(it.value(), level + 1, false));
        return out;
    }
    std::map<std::string, const Json*> byKey;
    for (auto it = value.begin(); it != value.end(); ++it)
        byKey.emplace(it.key(), &it.value());
    for (const auto& [key, child] : byKey)
        members.emplace_back(key, boundedCopy(*child, level + 1, true));
    return out;
}

std::string dumpCompact(const Json& value)
{
    // replace: invalid UTF-8 in a string must not throw out of a writer.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Json::parse's own builder, which refuses the document as soon as an array or object opens
// below the depth limit: nothing deeper is ever built, copied or freed.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;

public:
    DepthLimitedBuilder(Json& root, bool throws)
        : Base(root, throws)
    {
    }
    bool start_object(std::size_t size) { return enter() && Base::start_object(size); }
    bool start_array(std::size_t size) { return enter() && Base::start_array(size); }
    bool end_object()
    {
        --m_depth;
        return Base::end_object();
    }
    bool end_array()
    {
        --m_depth;
        return Base::end_array();
    }
    bool tooDeep() const { return m_tooDeep; }

private:
    bool enter()
    {
        m_tooDeep = ++m_depth > kJsonMaxDepth;
        return !m_tooDeep;
    }

    int m_depth = 0;
    bool m_tooDeep = false;
};

// With throws, a syntax error throws as Json::parse does, and so does a document too deep.
std::optional<Json> parseLimited(const char* first, const char* last, bool throws)
{
    Json result;
    DepthLimitedBuilder builder(result, throws);
    if (Json::sax_parse(first, last, &builder))
        return result;
    if (!throws)
        return std::nullopt;
    // The builder threw for a syntax error already.
    throw Json::parse_error::create(101, 0,
        builder.tooDeep() ? "arrays and objects nest deeper than " + std::to_string(kJsonMaxDepth) + " levels" : "not one JSON value",
        nullptr);
}

} // namespace

std::string compactJsonStd(const Json& value)
{
    if (value.is_structured() && nestsTooDeep(value, 1))
        return dumpCompact(boundedCopy(value, 1, false));
    return dumpCompact(value);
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

// The compact writer's output, counted and dropped.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    void write_character(char) override { ++count; }
    void write_characters(const char*, std::size_t length) override { count += qint64(length); }
    qint64 count = 0;
};

} // namespace

qint64 compactJsonSize(const Json& value)
{
    if (value.is_structured() && nestsTooDeep(value, 1))
        return qint64(compactJsonStd(value).size());
    const auto output = std::make_shared<CountingOutput>();
    // The same writer and settings as dumpCompact.
    nlohmann::detail::serializer<Json> writer(output, ' ', Json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
    return output->count;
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

// One ASCII character as the compact writer prints it, at p; the position after it.
char* putCompactAscii(char* p, unsigned c)
{
    static const char hexDigits[] = "0123456789abcdef";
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
    return p;
}

} // namespace

void appendLatin1JsonString(QByteArray& out, const QByteArray& text)
{
    const qsizetype start = out.size();
    out.resize(start + 6 * text.size() + 2);
    char* p = out.data() + start;
    *p++ = '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            p = putCompactAscii(p, c);
        } else {
            *p++ = char(0xc0 | (c >> 6));
            *p++ = char(0x80 | (c & 0x3f));
        }
    }
    *p++ = '"';
    out.resize(p - out.constData());
}

void appendCompactJsonString(QByteArray& out, QStringView text)
{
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
            p = putCompactAscii(p, c);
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
    return dumpCompact(boundedCopy(value, 1, true));
}

QByteArray canonicalJson(const Json& value)
{
    return QByteArray::fromStdString(canonicalJsonStd(value));
}

std::optional<Json> parseJson(const std::string& text)
{
    return parseLimited(text.data(), text.data() + text.size(), false);
}

std::optional<Json> parseJson(const QByteArray& text)
{
    return parseLimited(text.constData(), text.constData() + text.size(), false);
}

Json parseJsonOrThrow(std::string_view text)
{
    return *parseLimited(text.data(), text.data() + text.size(), true);
}

QString toQString(const std::string& s)
{
    // Plain ASCII (most keys, hosts and addresses) reads the same as Latin-1 and cannot start
    // with a byte order mark: no decoder is needed.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return QString::fromLatin1(s.data(), qsizetype(s.size()));
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(s.data(), qsizetype(s.size())));
}

bool jsonDeepEquals(const Json& a, const Json& b)
{
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size())
            return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !jsonDeepEquals(it.value(), *other))
                return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!jsonDeepEquals(a[i], b[i]))
                return false;
        return true;
    }
    return a == b;
}

bool jsonDeepEquals(const std::optional<Json>& a, const std::optional<Json>& b)
{
    if (!a || !b)
        return !a && !b;
    return jsonDeepEquals(*a, *b);
}
