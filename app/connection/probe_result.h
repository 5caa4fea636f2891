#pragma once

// The outcome of one liveness probe of the connected node, read from the core's probe reply.
// A probe counts against the node only when it failed at a stage the node is responsible
// for (or without a stage); anything unreadable is inconclusive.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

struct ProbeResult {
    bool ok = false;
    bool inconclusive = false;
    std::optional<QString> failureKind;
    std::optional<qint64> returnedMs;
    std::optional<QString> failureStage;

    // reply: JSON text, a decoded object, or none.
    static ProbeResult parse(const std::optional<Json>& reply);
    static ProbeResult inconclusiveResult();
    bool isInconclusive() const;
};
