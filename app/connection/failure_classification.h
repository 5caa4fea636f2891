#pragma once

// Where a failed start broke (stage), why (reason) and whose side it lies on (scope), for
// telemetry and the entry pool's failure reports.

#include "app/runtime/json.h"

#include <QString>

struct FailureClassification {
    QString stage;
    QString reason;
    QString scope;

    // {"stage", "reason", "scope"}
    Json toJson() const;
};

FailureClassification classifyVpnStartError(const QString& text);
