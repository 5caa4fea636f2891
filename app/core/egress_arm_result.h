#pragma once

// The checked reply of the transactional egress arm step.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

struct EgressArmResult {
    QString status; // "armed", "already_armed" or "already_committed"
    qint64 generationId = 0;

    bool operator==(const EgressArmResult&) const = default;

    // Unwraps the envelope and checks the result's keys, status, identity and generation;
    // throws EgressManagementError or EgressFormatError.
    static EgressArmResult parse(
        const std::optional<Json>& reply, const QString& expectedConfigFingerprint, const QString& expectedOperationId);
};
