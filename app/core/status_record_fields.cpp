#include "app/core/status_record_fields.h"

#include <cmath>
#include <functional>

namespace StatusRecordFields {

namespace {

const Json* find(const Json& doc, const char* key)
{
    if (!doc.is_object())
        return nullptr;
    const auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

std::optional<qint64> number(const Json* value)
{
    if (!value)
        return std::nullopt;
    if (value->is_number_integer())
        return value->is_number_unsigned() ? qint64(value->get<quint64>()) : value->get<qint64>();
    if (value->is_number_float() && std::isfinite(value->get<double>()))
        return qint64(std::trunc(value->get<double>()));
    return std::nullopt;
}

} // namespace

qint64 integer(const Json& doc, const char* key, qint64 fallback)
{
    return number(find(doc, key)).value_or(fallback);
}

std::optional<qint64> optionalInteger(const Json& doc, const char* key)
{
    return number(find(doc, key));
}

QString text(const Json& doc, const char* key, const QString& fallback)
{
    return optionalText(doc, key).value_or(fallback);
}

std::optional<QString> optionalText(const Json& doc, const char* key)
{
    const Json* value = find(doc, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return toQString(value->get<std::string>());
}

bool boolean(const Json& doc, const char* key)
{
    const Json* value = find(doc, key);
    return value && value->is_boolean() && value->get<bool>();
}

QStringList texts(const Json& doc, const char* key)
{
    QStringList out;
    const Json* value = find(doc, key);
    if (!value || !value->is_array())
        return out;
    for (const Json& item : *value)
        if (item.is_string())
            out << toQString(item.get<std::string>());
    return out;
}

QString listText(const QStringList& items)
{
    return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString valueText(const std::optional<QString>& value)
{
    return value ? *value : QStringLiteral("null");
}

QString valueText(const std::optional<qint64>& value)
{
    return value ? QString::number(*value) : QStringLiteral("null");
}

size_t hashOf(const QString& value)
{
    return size_t(qHash(value));
}

size_t hashOf(qint64 value)
{
    return std::hash<qint64>()(value);
}

size_t hashOf(bool value)
{
    return value ? 1231 : 1237;
}

size_t hashOf(const std::optional<QString>& value)
{
    return value ? hashOf(*value) : 0;
}

size_t hashOf(const std::optional<qint64>& value)
{
    return value ? hashOf(*value) : 0;
}

size_t hashOf(const QStringList& values)
{
    size_t seed = 0;
    for (const QString& v : values)
        combine(seed, hashOf(v));
    return seed;
}

} // namespace StatusRecordFields
