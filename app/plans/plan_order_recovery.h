#pragma once

// What the checkout learns, when it opens, of a submission an earlier checkout left
// unresolved for the same plan: the fence still unresolved, whether the order found is paid,
// whether the fence store could not be read, and the first error met. Never fails.
//
// A leftover fence stays until the order's state is known: an order number is checked with
// "order.detail" and the fence cleared once the order's status reads as final; a lost reply is
// sent again under the same attempt when the service answers repeats idempotently, and is
// otherwise looked for in "order.list": the one open order of the plan made since the fence
// becomes the fence's order, and when no order of the plan made since then can still be open,
// five minutes after the submission, the fence is cleared. Whatever the service offers for
// cancelling, a fence is never dropped unverified.

#include "app/plans/plan.h"
#include "app/plans/plan_order_fence.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>

class PlanOrderApi;

struct PlanOrderRecoveryOutcome {
    std::optional<PlanOrderFenceRecord> fence;
    bool paid = false;
    bool restoreFailed = false;
    std::exception_ptr error;
};

// nowMs: this device's clock (milliseconds since the epoch), as the fence's creation time was
// taken. log: the app log ("[V2BoardOrderScreen] ..." lines, errors redacted).
QCoro::Task<PlanOrderRecoveryOutcome> recoverPlanOrder(PlanOrderApi& api, PlanOrderFence& fences, PlanOrderFence::Scope scope, Plan plan,
    qint64 nowMs, std::function<void(const QString&)> log);
