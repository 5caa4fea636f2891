#pragma once

// The kill-switch block of the core's bundle status. An immutable value.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

struct KillSwitchPolicy {
    QString switchId;
    QString reasonCode;
    QString reasonMessage;
    std::optional<QString> userMessage;
    qint64 engagedAt = 0;
    std::optional<qint64> autoClearAt;
    qint64 sequence = 0;
    std::optional<QString> scope;
    std::optional<QString> scopeValue;

    bool operator==(const KillSwitchPolicy&) const = default;
    size_t hash() const;
    static KillSwitchPolicy fromJson(const Json& doc);
};
