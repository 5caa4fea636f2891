#pragma once

// One scenario policy row of the core's bundle status. An immutable value.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

struct ScenarioPolicyStatus {
    QString policyId;
    qint64 schemaVersion = 0;
    qint64 sequence = 0;
    qint64 activeSinceUnix = 0;
    QString schedulerKind;
    qint64 candidateCount = 0;
    std::optional<QString> fallbackKind;

    bool operator==(const ScenarioPolicyStatus&) const = default;
    size_t hash() const;
    QString toString() const;
    static ScenarioPolicyStatus fromJson(const Json& doc);
};
