#include "app/api/normalize_order.h"

#include "app/api/order_status.h"

#include <QString>

namespace {

const Json* firstOf(const Json& order, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        const auto it = order.find(key);
        if (it != order.end() && !it->is_null())
            return &*it;
    }
    return nullptr;
}

} // namespace

std::optional<int> knownOrderStatus(const Json* value)
{
    if (!value)
        return std::nullopt;
    if (value->is_number_integer()) {
        if (value->is_number_unsigned())
            return value->get<quint64>() <= 4 ? std::optional<int>(int(value->get<quint64>())) : std::nullopt;
        const qint64 n = value->get<qint64>();
        return n >= 0 && n <= 4 ? std::optional<int>(int(n)) : std::nullopt;
    }
    if (!value->is_string())
        return std::nullopt;
    const QString text = toQString(value->get<std::string>()).trimmed().toLower();
    if (text == QLatin1String("pending") || text == QLatin1String("0"))
        return 0;
    if (text == QLatin1String("processing") || text == QLatin1String("1"))
        return 1;
    if (text == QLatin1String("cancelled") || text == QLatin1String("canceled") || text == QLatin1String("failed")
        || text == QLatin1String("refunded") || text == QLatin1String("2"))
        return 2;
    if (text == QLatin1String("completed") || text == QLatin1String("paid") || text == QLatin1String("success")
        || text == QLatin1String("succeeded") || text == QLatin1String("3"))
        return 3;
    if (text == QLatin1String("discounted") || text == QLatin1String("4"))
        return 4;
    return std::nullopt;
}

int orderStatusCode(const Json* value)
{
    return knownOrderStatus(value).value_or(2);
}

int orderStatusOf(const Json& order)
{
    return orderStatusCode(order.is_object() ? firstOf(order, { "status" }) : nullptr);
}

Json normalizeOrder(const Json& order)
{
    const Json source = order.is_object() ? order : Json::object();
    Json out = Json::object();
    const Json* tradeNo = firstOf(source, { "trade_no", "tradeNo", "oid" });
    out["trade_no"] = tradeNo ? *tradeNo : Json("");
    const Json* amount = firstOf(source, { "total_amount", "totalAmount", "amount" });
    out["total_amount"] = amount ? *amount : Json(0);
    out["status"] = orderStatusCode(firstOf(source, { "status" }));
    const Json* created = firstOf(source, { "created_at", "createdAt" });
    out["created_at"] = created ? *created : Json();
    const Json* plan = firstOf(source, { "plan" });
    const Json* planName = firstOf(source, { "plan_name" });
    if (plan && plan->is_object())
        out["plan"] = *plan;
    else if (planName)
        out["plan"] = Json { { "name", *planName } };
    else
        out["plan"] = Json();
    out["period"] = source.value("period", Json());
    out["type"] = source.value("type", Json());
    const Json* planId = firstOf(source, { "plan_id", "planId" });
    out["plan_id"] = planId ? *planId : Json();
    const Json* paid = firstOf(source, { "paid_at", "paidAt" });
    out["paid_at"] = paid ? *paid : Json();
    return out;
}
