#include "app/identity/identity_json.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace IdentityJson {

const Json* present(const Json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::optional<QString> text(const Json& object, const char* key)
{
    const Json* value = present(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return toQString(value->get<std::string>());
}

bool isInt64(const Json& value)
{
    if (value.is_number_unsigned())
        return value.get<quint64>() <= quint64(std::numeric_limits<qint64>::max());
    return value.is_number_integer();
}

qint64 truncatedInteger(const Json& number)
{
    if (isInt64(number))
        return number.get<qint64>();
    const double v = std::trunc(number.get<double>());
    constexpr double limit = 9.2e18;
    return std::isfinite(v) ? qint64(std::clamp(v, -limit, limit)) : 0;
}

std::optional<qint64> integer(const Json& object, const char* key)
{
    const Json* value = present(object, key);
    if (!value || !isInt64(*value))
        return std::nullopt;
    return value->get<qint64>();
}

std::optional<bool> boolean(const Json& object, const char* key)
{
    const Json* value = present(object, key);
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

std::optional<double> number(const Json& object, const char* key)
{
    const Json* value = present(object, key);
    if (!value || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

} // namespace IdentityJson
