#include "app/plans/plan_order_recovery.h"

#include "app/api/normalize_order.h"
#include "app/api/order_status.h"
#include "app/log/log_redaction.h"
#include "app/plans/order_values.h"
#include "app/plans/plan_order_api.h"
#include "app/runtime/json_readers.h"

#include <QDateTime>

#include <cmath>

namespace {

// How far the service's clock may run behind this device's when its order times are compared
// with a fence's creation time.
constexpr qint64 kServiceClockAllowanceMs = 10 * 60 * 1000;
// How long a submission whose reply was lost may still be on its way to the service; until
// then an empty order list proves nothing.
constexpr qint64 kLostReplyGraceMs = 5 * 60 * 1000;

void note(const std::function<void(const QString&)>& log, const QString& text)
{
    if (log)
        log(QStringLiteral("[V2BoardOrderScreen] ") + text);
}

std::optional<qint64> wholeNumberOf(const Json* value)
{
    if (!value)
        return std::nullopt;
    if (value->is_number_integer())
        return value->is_number_unsigned() && value->get<quint64>() > quint64(INT64_MAX) ? std::nullopt
                                                                                         : std::optional<qint64>(value->get<qint64>());
    if (value->is_string()) {
        bool ok = false;
        const qint64 n = toQString(value->get<std::string>()).trimmed().toLongLong(&ok);
        return ok ? std::optional<qint64>(n) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<qint64> listedOrderPlanId(const Json& order)
{
    if (const std::optional<qint64> id = wholeNumberOf(jsonEntry(order, "plan_id")))
        return id;
    const Json* plan = jsonMap(jsonEntry(order, "plan"));
    return plan ? wholeNumberOf(jsonEntry(*plan, "id")) : std::nullopt;
}

// Seconds since the epoch, or an ISO 8601 text that names its zone; anything else is unknown.
std::optional<qint64> listedOrderCreatedMs(const Json& order)
{
    const Json* created = jsonEntry(order, "created_at");
    if (!created)
        return std::nullopt;
    if (created->is_number()) {
        const double seconds = created->get<double>();
        if (!std::isfinite(seconds) || std::abs(seconds) > 9.0e12)
            return std::nullopt;
        return qint64(seconds * 1000.0);
    }
    if (!created->is_string())
        return std::nullopt;
    const QString text = toQString(created->get<std::string>()).trimmed();
    if (const std::optional<qint64> seconds = wholeNumberOf(created))
        return std::abs(*seconds) > qint64(9'000'000'000'000) ? std::nullopt : std::optional<qint64>(*seconds * 1000);
    const QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!at.isValid() || at.timeSpec() == Qt::LocalTime)
        return std::nullopt;
    return at.toMSecsSinceEpoch();
}

struct LostSubmissionReading {
    int openOrders = 0; // of the plan since the fence, or that may be
    QString orderId; // the one open order, when everything about it could be read
};

// The orders that may be what a submission created: of its plan, created since its fence
// (allowing for the service's clock) and not known to be final. An order whose plan, time or
// status cannot be read counts, but is never taken as the submission's.
LostSubmissionReading readLostSubmission(const Json& records, qint64 planId, qint64 fenceCreatedMs)
{
    LostSubmissionReading reading;
    bool unclear = false;
    for (const Json& record : records) {
        const Json order = normalizeOrder(record);
        const std::optional<qint64> plan = listedOrderPlanId(order);
        if (plan && *plan != planId)
            continue;
        const std::optional<qint64> created = listedOrderCreatedMs(order);
        if (created && *created < fenceCreatedMs - kServiceClockAllowanceMs)
            continue;
        const std::optional<int> status = knownOrderStatus(jsonEntry(record, "status"));
        if (status && isFinalOrderStatus(*status))
            continue;
        ++reading.openOrders;
        const Json* tradeNo = jsonEntry(order, "trade_no");
        const QString id = tradeNo && tradeNo->is_string() ? toQString(tradeNo->get<std::string>()).trimmed() : QString();
        if (!plan || !created || !status || id.isEmpty() || id.size() > 512 || !hasNoControlCharacters(id))
            unclear = true;
        else
            reading.orderId = id;
    }
    if (unclear || reading.openOrders != 1)
        reading.orderId.clear();
    return reading;
}

} // namespace

QCoro::Task<PlanOrderRecoveryOutcome> recoverPlanOrder(PlanOrderApi& api, PlanOrderFence& fences, PlanOrderFence::Scope scope, Plan plan,
    qint64 nowMs, std::function<void(const QString&)> log)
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
        } else if (record && record->orderId.isEmpty()) {
            // Without idempotent repeats the order list tells what the lost submission made: its
            // one open order becomes the fence's, and once no order of the plan made since the
            // fence can still be open (the submission had time to land), the fence is cleared.
            try {
                const Json records = co_await api.orderRecords();
                const LostSubmissionReading found = readLostSubmission(records, plan.id, record->createdAtUnixMs);
                if (!found.orderId.isEmpty()) {
                    record = co_await fences.recordOrderId(scope, record->attemptId, found.orderId);
                } else if (found.openOrders == 0 && nowMs - record->createdAtUnixMs >= kLostReplyGraceMs) {
                    co_await fences.clear(scope, record->attemptId);
                    record.reset();
                }
            } catch (...) {
                note(log, QStringLiteral("Unresolved order lookup failed: ") + redactedErrorText(std::current_exception()));
                outcome.error = std::current_exception();
            }
        }
        if (record && !record->orderId.isEmpty()) {
            try {
                const Json order = co_await api.orderRecord(record->orderId);
                const std::optional<int> status = knownOrderStatus(jsonEntry(order, "status"));
                // Only a status read as final settles the fence; one that cannot be read keeps it.
                if (status && isFinalOrderStatus(*status)) {
                    outcome.paid = isPaidOrderStatus(*status);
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
