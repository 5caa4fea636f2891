#include "app/plans/order_values.h"

#include <cmath>

bool lenientBool(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() == 1.0;
    if (value.is_string()) {
        const QString text = toQString(value.get<std::string>()).trimmed().toLower();
        return text == QLatin1String("true") || text == QLatin1String("1");
    }
    return false;
}

std::optional<double> lenientAmount(const Json& value)
{
    double amount = 0;
    if (value.is_number()) {
        amount = value.get<double>();
    } else if (value.is_string()) {
        bool ok = false;
        amount = toQString(value.get<std::string>()).trimmed().toDouble(&ok);
        if (!ok)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(amount) || amount < 0)
        return std::nullopt;
    return amount;
}

bool hasNoControlCharacters(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    }
    return true;
}
