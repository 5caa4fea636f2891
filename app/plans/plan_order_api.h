#pragma once

// The service operations of plan orders and payment, one method per query operation: the
// order list and an order's detail (normalized orders), cancelling an order, placing a plan
// order under an attempt identifier, creating its payment (the payment page's URL; empty when
// no page is needed), the payment methods, the coupon check and the plan list; with the
// capability flags and the account balance the order screens read.
//
// Errors of the query client propagate (EncryptedHttpException, ApiException, transport
// errors). Main thread.

#include "app/plans/checkout_info.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>

class QueryClient;

class PlanOrderApi {
public:
    struct Dependencies {
        QueryClient* query = nullptr;
        // TarnV2Api.cachedFlag: false when absent or not a boolean.
        std::function<bool(const QString& key)> cachedFlag;
        // TarnV2Api.userInfoCached: the "user.info" record of the session.
        std::function<Future<Json>()> userInfo;
    };

    static PlanOrderApi& instance();
    explicit PlanOrderApi(Dependencies deps);
    virtual ~PlanOrderApi() = default;

    // "order.list": the objects of "items", normalized; empty without a list.
    virtual QCoro::Task<Json> orderList();
    // "order.detail" {"oid"}: the reply's "order" object, else the reply, normalized.
    virtual QCoro::Task<Json> orderDetail(QString oid);
    // orderList and orderDetail as the service sent them, for what normalizing hides (a status
    // that cannot be read reads as cancelled there).
    virtual QCoro::Task<Json> orderRecords();
    virtual QCoro::Task<Json> orderRecord(QString oid);
    // "order.cancel" {"oid"}; the reply is not read.
    virtual QCoro::Task<void> cancelOrder(QString oid);
    // "plan.order" {"pid", "period", "coupon" (when not empty), "operation_id" (when not empty)}.
    virtual QCoro::Task<CheckoutInfo> placePlanOrder(qint64 planId, QString period, QString coupon, QString operationId);
    // "plan.pay" {"oid", "mid"} (mid -1 pays from the balance): the trimmed "url";
    // PlanOrderFormatError "plan.pay returned a non-string URL" without a text.
    virtual QCoro::Task<QString> payPlanOrder(QString oid, Json methodId);
    // "pay.methods": the objects of "items"; empty without a list.
    virtual QCoro::Task<Json> paymentMethods();
    // "coupon.check" {"code", "pid"}: the reply, which callers ignore.
    virtual QCoro::Task<Json> checkCoupon(QString code, qint64 planId);
    // "plan.list": the "items", each normalised; ApiFormatError for an item that is no object.
    virtual QCoro::Task<Json> planList();
    // The account balance in cents, when "user.info" holds a number.
    virtual QCoro::Task<std::optional<qint64>> balanceCents();

    virtual bool cachedFlag(const QString& key) const;

private:
    QCoro::Task<Json> query(QString op, Json params);

    Dependencies m_deps;
};
