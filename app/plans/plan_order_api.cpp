#include "app/plans/plan_order_api.h"

#include "app/api/api_errors.h"
#include "app/api/normalize_order.h"
#include "app/api/query_client.h"
#include "app/api/tarn_v2_api.h"
#include "app/plans/normalize_plan_item.h"
#include "app/plans/plan_order_errors.h"

#include <cmath>

PlanOrderApi& PlanOrderApi::instance()
{
    static PlanOrderApi api(Dependencies {
        &QueryClient::instance(),
        [](const QString& key) {
            try {
                return TarnV2Api::instance().cachedFlag(key);
            } catch (...) {
                return false; // an entry that is not a boolean reads as absent
            }
        },
        [] { return TarnV2Api::instance().userInfoCached(); },
    });
    return api;
}

PlanOrderApi::PlanOrderApi(Dependencies deps)
    : m_deps(std::move(deps))
{
}

QCoro::Task<Json> PlanOrderApi::query(QString op, Json params)
{
    QCoro::Task<Json> request = m_deps.query->query(op, std::move(params));
    co_return co_await std::move(request);
}

QCoro::Task<Json> PlanOrderApi::orderRecords()
{
    QCoro::Task<Json> request = query(QStringLiteral("order.list"), Json::object());
    const Json data = co_await std::move(request);
    Json orders = Json::array();
    const auto items = data.find("items");
    if (items == data.end() || !items->is_array())
        co_return orders;
    for (const Json& item : *items)
        if (item.is_object())
            orders.push_back(item);
    co_return orders;
}

QCoro::Task<Json> PlanOrderApi::orderList()
{
    QCoro::Task<Json> request = orderRecords();
    const Json records = co_await std::move(request);
    Json orders = Json::array();
    for (const Json& record : records)
        orders.push_back(normalizeOrder(record));
    co_return orders;
}

QCoro::Task<Json> PlanOrderApi::orderRecord(QString oid)
{
    Json params { { "oid", oid.toStdString() } };
    QCoro::Task<Json> request = query(QStringLiteral("order.detail"), std::move(params));
    const Json data = co_await std::move(request);
    const auto order = data.find("order");
    co_return order != data.end() && order->is_object() ? *order : data;
}

QCoro::Task<Json> PlanOrderApi::orderDetail(QString oid)
{
    QCoro::Task<Json> request = orderRecord(std::move(oid));
    const Json record = co_await std::move(request);
    co_return normalizeOrder(record);
}

QCoro::Task<void> PlanOrderApi::cancelOrder(QString oid)
{
    Json params { { "oid", oid.toStdString() } };
    QCoro::Task<Json> request = query(QStringLiteral("order.cancel"), std::move(params));
    co_await std::move(request);
}

QCoro::Task<CheckoutInfo> PlanOrderApi::placePlanOrder(qint64 planId, QString period, QString coupon, QString operationId)
{
    Json params { { "pid", planId }, { "period", period.toStdString() } };
    if (!coupon.isEmpty())
        params["coupon"] = coupon.toStdString();
    if (!operationId.isEmpty())
        params["operation_id"] = operationId.toStdString();
    QCoro::Task<Json> request = query(QStringLiteral("plan.order"), std::move(params));
    const Json data = co_await std::move(request);
    co_return CheckoutInfo::fromJson(data);
}

QCoro::Task<QString> PlanOrderApi::payPlanOrder(QString oid, Json methodId)
{
    Json params { { "oid", oid.toStdString() }, { "mid", methodId } };
    QCoro::Task<Json> request = query(QStringLiteral("plan.pay"), std::move(params));
    const Json data = co_await std::move(request);
    const auto url = data.find("url");
    if (url == data.end() || !url->is_string())
        throw PlanOrderFormatError(QStringLiteral("plan.pay returned a non-string URL"));
    co_return toQString(url->get<std::string>()).trimmed();
}

QCoro::Task<Json> PlanOrderApi::paymentMethods()
{
    QCoro::Task<Json> request = query(QStringLiteral("pay.methods"), Json::object());
    const Json data = co_await std::move(request);
    Json methods = Json::array();
    const auto items = data.find("items");
    if (items == data.end() || !items->is_array())
        co_return methods;
    for (const Json& item : *items)
        if (item.is_object())
            methods.push_back(item);
    co_return methods;
}

QCoro::Task<Json> PlanOrderApi::checkCoupon(QString code, qint64 planId)
{
    Json params { { "code", code.toStdString() }, { "pid", planId } };
    QCoro::Task<Json> request = query(QStringLiteral("coupon.check"), std::move(params));
    co_return co_await std::move(request);
}

QCoro::Task<Json> PlanOrderApi::planList()
{
    QCoro::Task<Json> request = query(QStringLiteral("plan.list"), Json::object());
    const Json data = co_await std::move(request);
    Json plans = Json::array();
    const auto items = data.find("items");
    if (items == data.end() || !items->is_array())
        co_return plans;
    for (const Json& item : *items) {
        if (!item.is_object())
            throw ApiFormatError(QStringLiteral("plan.list item is not an object"));
        plans.push_back(normalizePlanItem(item));
    }
    co_return plans;
}

QCoro::Task<std::optional<qint64>> PlanOrderApi::balanceCents()
{
    const Future<Json> info = m_deps.userInfo();
    const Json user = co_await info;
    const auto balance = user.find("balance");
    if (balance == user.end() || !balance->is_number())
        co_return std::nullopt;
    if (balance->is_number_integer())
        co_return balance->get<qint64>();
    const double value = std::trunc(balance->get<double>());
    if (!std::isfinite(value) || std::abs(value) > 9.0e18)
        co_return std::nullopt;
    co_return qint64(value);
}

bool PlanOrderApi::cachedFlag(const QString& key) const
{
    return m_deps.cachedFlag && m_deps.cachedFlag(key);
}
