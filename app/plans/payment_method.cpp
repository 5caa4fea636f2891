#include "app/plans/payment_method.h"

#include "app/plans/order_values.h"
#include "app/runtime/json_readers.h"

#include <cmath>

namespace {

constexpr qint64 kMaxSafeInteger = 9007199254740991;

std::optional<QString> trimmedText(const Json* value)
{
    if (!value || value->is_null())
        return std::nullopt;
    const QString text = value->is_string() ? toQString(value->get<std::string>()) : toQString(jsonTextForm(*value));
    return text.trimmed();
}

} // namespace

std::optional<Json> parsePaymentMethodId(const Json& value)
{
    if (value.is_number_unsigned()) {
        const quint64 n = value.get<quint64>();
        return n <= quint64(kMaxSafeInteger) ? std::optional<Json>(Json(qint64(n))) : std::nullopt;
    }
    if (value.is_number_integer()) {
        const qint64 n = value.get<qint64>();
        if (n == -1 || n > kMaxSafeInteger || n < -kMaxSafeInteger)
            return std::nullopt;
        return Json(n);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d || std::abs(d) > double(kMaxSafeInteger) || d == -1.0)
            return std::nullopt;
        return Json(qint64(d));
    }
    if (value.is_string()) {
        const QString text = toQString(value.get<std::string>()).trimmed();
        if (text.isEmpty() || text.size() > 128 || text == QLatin1String("-1") || !hasNoControlCharacters(text))
            return std::nullopt;
        return Json(text.toStdString());
    }
    return std::nullopt;
}

PaymentMethod PaymentMethod::fromJson(const Json& entry)
{
    const Json* id = entry.is_object() ? jsonEntry(entry, "id") : nullptr;
    const std::optional<Json> parsed = id ? parsePaymentMethodId(*id) : std::nullopt;
    if (!parsed)
        throw PaymentMethodFormatError(QStringLiteral("invalid payment method id"));
    PaymentMethod method;
    method.id = *parsed;
    method.name = trimmedText(jsonEntry(entry, "name")).value_or(QString());
    const std::optional<QString> icon = trimmedText(jsonEntry(entry, "icon"));
    if (icon && !icon->isEmpty())
        method.icon = *icon;
    return method;
}

std::optional<PaymentMethod> PaymentMethod::tryParse(const Json& entry)
{
    try {
        return fromJson(entry);
    } catch (const PaymentMethodFormatError&) {
        return std::nullopt;
    }
}

QList<PaymentMethod> PaymentMethod::listFrom(const Json& entries)
{
    QList<PaymentMethod> methods;
    if (!entries.is_array())
        return methods;
    for (const Json& entry : entries) {
        if (!entry.is_object())
            continue;
        if (auto method = tryParse(entry))
            methods.append(std::move(*method));
    }
    return methods;
}
