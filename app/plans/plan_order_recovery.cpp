#include "app/plans/plan_order_recovery.h"

#include "app/api/order_status.h"
#include "app/log/log_redaction.h"
#include "app/plans/plan_order_api.h"

namespace {

void note(const std::function<void(const QString&)>& log, const QString& text)
{
    if (log)
        log(QStringLiteral("[V2BoardOrderScreen] ") + text);
}

} // namespace

QCoro::Task<PlanOrderRecoveryOutcome> recoverPlanOrder(
    PlanOrderApi& api, PlanOrderFence& fences, PlanOrderFence::Scope scope, Plan plan, std::function<void(const QString&)> log)
{
    PlanOrderRecoveryOutcome outcome;
    try {
        std::optional<PlanOrderFenceRecord> record = co_await fences.lookup(scope);
        if (record && record->orderId.isEmpty() && api.cachedFlag(QStringLiteral("plan_order_idempotency"))) {
            try {
                const CheckoutInfo reply = co_await api.placePlanOrder(plan.id, record->period, record->couponCode, record->attemptId);
                // A reply that says paid is checked below like any other order; one without an
                // order number leaves the submission unresolved.
                if (!reply.oid.isEmpty())
                    record = co_await fences.recordOrderId(scope, record->attemptId, reply.oid);
            } catch (...) {
                note(log, QStringLiteral("Idempotent order recovery failed: ") + redactedErrorText(std::current_exception()));
                outcome.error = std::current_exception();
            }
        }
        if (record && !record->orderId.isEmpty()) {
            try {
                const Json order = co_await api.orderDetail(record->orderId);
                const int status = orderStatusOf(order);
                if (isFinalOrderStatus(status)) {
                    outcome.paid = isPaidOrderStatus(status);
                    // A fence that could not be cleared keeps blocking.
                    co_await fences.clear(scope, record->attemptId);
                    record.reset();
                }
            } catch (...) {
                note(log, QStringLiteral("Existing order verification failed: ") + redactedErrorText(std::current_exception()));
                if (!outcome.error)
                    outcome.error = std::current_exception();
            }
        }
        outcome.fence = record;
    } catch (...) {
        outcome.restoreFailed = true;
        if (!outcome.error)
            outcome.error = std::current_exception();
        note(log, QStringLiteral("Submission fence restore failed: ") + redactedErrorText(std::current_exception()));
    }
    co_return outcome;
}
