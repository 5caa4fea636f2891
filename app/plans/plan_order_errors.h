#pragma once

// The errors of the plan order flows that are not the service's.

#include "app/plans/plan_order_fence_record.h"
#include "app/runtime/app_error.h"

// A reply or a value that breaks its format ("plan.pay returned a non-string URL", "invalid
// payment redirect URL", the missing order number of a placed order).
class PlanOrderFormatError : public AppError {
public:
    explicit PlanOrderFormatError(const QString& message)
        : AppError(QStringLiteral("format_error"), message)
    {
    }
};

// The fence stored under the key belongs to another attempt.
class PlanOrderFenceMismatch : public AppError {
public:
    PlanOrderFenceMismatch()
        : AppError(QStringLiteral("plan_order_fence_mismatch"), QStringLiteral("plan order fence belongs to another submission"))
    {
    }
};

// An unresolved fence already holds the key; it carries that fence.
class PlanOrderFenceConflict : public AppError {
public:
    explicit PlanOrderFenceConflict(PlanOrderFenceRecord existing)
        : AppError(QStringLiteral("plan_order_fence_conflict"), QStringLiteral("an earlier plan order submission is unresolved"))
        , m_existing(std::move(existing))
    {
    }
    const PlanOrderFenceRecord& existing() const noexcept { return m_existing; }

private:
    PlanOrderFenceRecord m_existing;
};
