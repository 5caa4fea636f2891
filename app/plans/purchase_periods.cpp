#include "app/plans/purchase_periods.h"

#include "app/api/api_errors.h"
#include "app/runtime/json_readers.h"

#include <cmath>

namespace {

struct PeriodField {
    const char* key;
    std::optional<qint64> Plan::*price;
};

constexpr PeriodField kPeriods[] = {
    { "month_price", &Plan::month_price },
    { "quarter_price", &Plan::quarter_price },
    { "half_year_price", &Plan::half_year_price },
    { "year_price", &Plan::year_price },
    { "two_year_price", &Plan::two_year_price },
    { "three_year_price", &Plan::three_year_price },
    { "onetime_price", &Plan::onetime_price },
};

std::optional<qint64> integerField(const Json& item, const char* key)
{
    const Json* v = jsonEntry(item, key);
    if (!v)
        return std::nullopt;
    if (v->is_number_integer())
        return v->get<qint64>();
    throw ApiFormatError(QStringLiteral("plan %1 is not an integer").arg(QLatin1String(key)));
}

} // namespace

QStringList availablePeriods(const Plan& plan, std::optional<qint64> currentPlanId, bool subscriptionActive)
{
    if (plan.purchase_mode == QStringLiteral("fixed_shop")) {
        if (plan.fixed_price && *plan.fixed_price >= 0)
            return { QStringLiteral("fixed_shop") };
        return {};
    }
    QStringList periods;
    for (const PeriodField& field : kPeriods) {
        const std::optional<qint64>& price = plan.*field.price;
        if (price && *price > 0)
            periods.append(QLatin1String(field.key));
    }
    if (plan.id > 0 && currentPlanId && *currentPlanId == plan.id && subscriptionActive && plan.reset_price && *plan.reset_price >= 0)
        periods.append(QStringLiteral("reset_price"));
    return periods;
}

qint64 periodPriceCents(const Plan& plan, const QString& period)
{
    if (period == QLatin1String("fixed_shop"))
        return plan.fixed_price.value_or(0);
    if (period == QLatin1String("reset_price"))
        return plan.reset_price.value_or(0);
    for (const PeriodField& field : kPeriods) {
        if (period == QLatin1String(field.key))
            return (plan.*field.price).value_or(0);
    }
    return 0;
}

HeadlinePrice headlinePrice(const Plan& plan)
{
    for (const PeriodField& field : kPeriods) {
        const std::optional<qint64>& price = plan.*field.price;
        if (price && *price > 0)
            return { QLatin1String(field.key), *price };
    }
    return { QStringLiteral("month_price"), 0 };
}

Plan planFromJsonFallback(const Json& item)
{
    Plan plan;
    plan.id = integerField(item, "id").value_or(0);
    plan.name.clear();
    if (const Json* name = jsonEntry(item, "name")) {
        if (!name->is_string())
            throw ApiFormatError(QStringLiteral("plan name is not a text"));
        plan.name = toQString(name->get<std::string>());
    }
    plan.transfer_enable = integerField(item, "transfer_enable").value_or(0);
    if (const Json* content = jsonEntry(item, "content")) {
        if (!content->is_string())
            throw ApiFormatError(QStringLiteral("plan content is not a text"));
        plan.content = toQString(content->get<std::string>());
    }
    for (const PeriodField& field : kPeriods)
        plan.*field.price = integerField(item, field.key);
    if (const Json* reset = jsonEntry(item, "reset_price")) {
        if (!reset->is_number())
            throw ApiFormatError(QStringLiteral("plan reset_price is not a number"));
        const double value = std::trunc(reset->get<double>());
        if (!std::isfinite(value) || std::abs(value) > 9.0e18)
            throw ApiFormatError(QStringLiteral("plan reset_price is out of range"));
        plan.reset_price = reset->is_number_integer() ? reset->get<qint64>() : qint64(value);
    }
    return plan;
}
