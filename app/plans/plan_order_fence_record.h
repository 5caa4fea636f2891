#pragma once

// One unresolved plan order submission as the fence store keeps it, and the errors of the
// store. A record is immutable once read: every check runs in fromJson, so a record in
// memory always has its stored form.

#include "app/runtime/app_error.h"
#include "app/runtime/json.h"

#include <QString>

// A stored fence record or document does not have its form.
class PlanOrderFenceFormatError : public AppError {
public:
    explicit PlanOrderFenceFormatError(const QString& message)
        : AppError(QStringLiteral("format_error"), message)
    {
    }
};

// The fence store cannot go on as things stand (its damaged document could not be kept aside).
class PlanOrderFenceStateError : public AppError {
public:
    explicit PlanOrderFenceStateError(const QString& message)
        : AppError(QStringLiteral("state_error"), message)
    {
    }
};

struct PlanOrderFenceRecord {
    QString attemptId;
    QString period;
    qint64 createdAtUnixMs = 0;
    QString couponCode; // trimmed; empty when absent
    QString orderId; // trimmed; empty until the order id is known

    // Throws PlanOrderFenceFormatError naming the first field that breaks its rule.
    static PlanOrderFenceRecord fromJson(const Json& value);
    Json toJson() const;

    bool operator==(const PlanOrderFenceRecord&) const = default;
};
