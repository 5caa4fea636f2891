#pragma once

#include "app/runtime/json.h"

#include <QString>

#include <optional>

// The service's statement that a client mutation has completed: its operation identifier and
// creation time, read from a reply's "operation_receipt".
struct OperationReceipt {
    QString id;
    qint64 createdAt = 0;

    // A receipt only from an object whose "state" is "completed", whose "id" is a text of 1 to
    // 64 characters and whose "created_at" is an integer above 0; none for anything else.
    static std::optional<OperationReceipt> parse(const Json& value);

    // Whether this receipt names the operation with that identifier and creation time.
    bool matches(const QString& operationId, qint64 operationCreatedAt) const
    {
        return id == operationId && createdAt == operationCreatedAt;
    }
};
