#include "app/storage/secure/json_fields.h"

namespace JsonFields {

std::optional<QString> text(const Json& object, const char* key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return toQString(it->get<std::string>());
}

std::optional<qint64> integer(const Json& object, const char* key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<qint64>();
}

QStringList texts(const Json& object, const char* key)
{
    QStringList out;
    if (!object.is_object())
        return out;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array())
        return out;
    for (const Json& element : *it) {
        if (element.is_string())
            out << toQString(element.get<std::string>());
    }
    return out;
}

bool textEquals(const Json& object, const char* key, const QString& expected)
{
    return text(object, key) == expected;
}

Json textList(const QStringList& values)
{
    Json list = Json::array();
    for (const QString& value : values)
        list.push_back(toJson(value));
    return list;
}

std::optional<Json> objectOfText(const std::optional<Json>& stored)
{
    if (!stored || !stored->is_string())
        return std::nullopt;
    std::optional<Json> parsed = parseJson(stored->get<std::string>());
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

std::optional<Json> objectOfText(const QString& text)
{
    std::optional<Json> parsed = parseJson(text.toUtf8());
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

} // namespace JsonFields
