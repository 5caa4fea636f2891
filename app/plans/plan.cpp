#include "app/plans/plan.h"

#include "app/api/api_errors.h"
#include "app/runtime/json_readers.h"

#include <cmath>
#include <limits>

namespace {

std::optional<qint64> optionalNumber(const Json& item, const char* key)
{
    const Json* v = jsonEntry(item, key);
    if (!v)
        return std::nullopt;
    if (v->is_number_integer()) {
        if (v->is_number_unsigned() && v->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
            throw ApiFormatError(QStringLiteral("plan %1 is out of range").arg(QLatin1String(key)));
        return v->get<qint64>();
    }
    if (v->is_number_float()) {
        const double d = std::trunc(v->get<double>());
        if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18)
            throw ApiFormatError(QStringLiteral("plan %1 is out of range").arg(QLatin1String(key)));
        return static_cast<qint64>(d);
    }
    throw ApiFormatError(QStringLiteral("plan %1 is not a number").arg(QLatin1String(key)));
}

std::optional<qint64> firstNumber(const Json& item, const char* key, const char* fallback)
{
    if (jsonEntry(item, key))
        return optionalNumber(item, key);
    return optionalNumber(item, fallback);
}

std::optional<QString> contentOf(const Json& item)
{
    const Json* v = jsonEntry(item, "content");
    if (!v)
        return std::nullopt;
    if (v->is_string()) {
        const QString text = toQString(v->get<std::string>());
        return text.trimmed().isEmpty() ? std::nullopt : std::optional<QString>(text);
    }
    if (v->is_array() || v->is_object()) {
        try {
            return compactJsonText(*v);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    const QString text = toQString(jsonTextForm(*v)).trimmed();
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

void readCommon(Plan& p, const Json& item)
{
    p.id = optionalNumber(item, "id").value_or(0);
    if (const auto name = jsonString(jsonEntry(item, "name")))
        p.name = toQString(*name);
    p.transfer_enable = optionalNumber(item, "transfer_enable").value_or(0);
    p.content = contentOf(item);
    p.month_price = optionalNumber(item, "month_price");
    p.quarter_price = optionalNumber(item, "quarter_price");
    p.half_year_price = optionalNumber(item, "half_year_price");
    p.year_price = optionalNumber(item, "year_price");
}

std::optional<qint64> reducedNumber(const Json& item, const char* key)
{
    const Json* v = jsonEntry(item, key);
    if (!v)
        return std::nullopt;
    if (!v->is_number_integer())
        throw ApiFormatError(QStringLiteral("plan %1 is not an integer").arg(QLatin1String(key)));
    return optionalNumber(item, key);
}

} // namespace

Plan Plan::fromJson(const Json& item)
{
    if (!item.is_object())
        throw ApiFormatError(QStringLiteral("plan is not an object"));
    Plan p;
    readCommon(p, item);
    p.two_year_price = optionalNumber(item, "two_year_price");
    p.three_year_price = optionalNumber(item, "three_year_price");
    p.onetime_price = optionalNumber(item, "onetime_price");
    p.reset_price = optionalNumber(item, "reset_price");
    p.expire_days = optionalNumber(item, "expire_days");
    p.duration_days = optionalNumber(item, "duration_days");
    p.device_limit = firstNumber(item, "device_limit", "connector");
    p.speed_limit_mbps = firstNumber(item, "speed_limit_mbps", "speed_limit");
    p.fixed_price = firstNumber(item, "fixed_price", "price");
    if (const auto mode = jsonString(jsonEntry(item, "purchase_mode")))
        p.purchase_mode = toQString(*mode);
    optionalNumber(item, "reset_traffic_method");
    return p;
}

Plan Plan::reducedFromJson(const Json& item)
{
    if (!item.is_object())
        throw ApiFormatError(QStringLiteral("plan is not an object"));
    Plan p;
    p.name.clear();
    p.id = reducedNumber(item, "id").value_or(0);
    if (const Json* name = jsonEntry(item, "name")) {
        if (!name->is_string())
            throw ApiFormatError(QStringLiteral("plan name is not a text"));
        p.name = toQString(name->get<std::string>());
    }
    p.transfer_enable = reducedNumber(item, "transfer_enable").value_or(0);
    if (const Json* content = jsonEntry(item, "content")) {
        if (!content->is_string())
            throw ApiFormatError(QStringLiteral("plan content is not a text"));
        p.content = toQString(content->get<std::string>());
    }
    p.month_price = reducedNumber(item, "month_price");
    p.quarter_price = reducedNumber(item, "quarter_price");
    p.half_year_price = reducedNumber(item, "half_year_price");
    p.year_price = reducedNumber(item, "year_price");
    return p;
}
