/*
 * Gives typed access to the members of one JSON object. Each typed getter looks its key up through
 * one shared lookup that treats absent and null alike, then checks the type before converting. The
 * path given at construction serves only to name the faulty member in errors. The reader borrows
 * the object, so the JSON must outlive the reader and the pointers it returns.
 */
#include "app/api/config_json_reader.h"

#include "app/api/api_errors.h"

namespace {
// Stands in for a missing object, so m_object is never null and lookups need no check.
const Json kEmpty = Json::object();
}

ConfigJsonReader::ConfigJsonReader(const Json* object, QString path)
    : m_object(object && !object->is_null() ? object : &kEmpty)
    , m_path(std::move(path))
{
    if (!m_object->is_object())
        throw ApiFormatError(QStringLiteral("%1 is not an object").arg(m_path));
}

// With path "api" and key "port" the message reads "api.port has the wrong type". It never
// returns, which is why the getters can convert right after calling it.
void ConfigJsonReader::fail(const char* key) const
{
    throw ApiFormatError(QStringLiteral("%1.%2 has the wrong type").arg(m_path, QString::fromLatin1(key)));
}

const Json* ConfigJsonReader::member(const char* key) const
{
    const auto it = m_object->find(key);
    if (it == m_object->end() || it->is_null())
        return nullptr;
    return &*it;
}

QString ConfigJsonReader::text(const char* key, const QString& fallback) const
{
    const Json* v = member(key);
    if (!v)
        return fallback;
    if (!v->is_string())
        fail(key);
    return toQString(v->get<std::string>());
}

// Keeps an empty text apart from a missing one: "" comes back as a value, null as none.
std::optional<QString> ConfigJsonReader::optionalText(const char* key) const
{
    const Json* v = member(key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        fail(key);
    return toQString(v->get<std::string>());
}

bool ConfigJsonReader::boolean(const char* key, bool fallback) const
{
    const Json* v = member(key);
    if (!v)
        return fallback;
    if (!v->is_boolean())
        fail(key);
    return v->get<bool>();
}

qint64 ConfigJsonReader::integer(const char* key, qint64 fallback) const
{
    const Json* v = member(key);
    if (!v)
        return fallback;
    // A float such as 3.0 is refused although it is whole, and so is an unsigned value that does
    // not fit qint64.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
        fail(key);
    return v->get<qint64>();
}

// An empty list is returned as empty, not replaced by the fallback. One item that is not text
// fails the whole list, and the error names the list.
QStringList ConfigJsonReader::textList(const char* key, const QStringList& fallback) const
{
    const Json* v = member(key);
    if (!v)
        return fallback;
    if (!v->is_array())
        fail(key);
    QStringList out;
    for (const Json& item : *v) {
        if (!item.is_string())
            fail(key);
        out.append(toQString(item.get<std::string>()));
    }
    return out;
}

const Json* ConfigJsonReader::object(const char* key) const
{
    const Json* v = member(key);
    if (v && !v->is_object())
        fail(key);
    return v;
}
