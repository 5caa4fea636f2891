#pragma once

// One flow persona row of the core's bundle status. An immutable value.

#include "app/runtime/json.h"

#include <QString>
#include <QStringList>

#include <optional>

struct FlowPersonaStatus {
    QString personaId;
    qint64 schemaVersion = 0;
    qint64 sequence = 0;
    qint64 activeSinceUnix = 0;
    QString personaKind;
    QStringList appliesToOutboundTags;
    std::optional<qint64> priority;

    bool operator==(const FlowPersonaStatus&) const = default;
    size_t hash() const;
    QString toString() const;
    static FlowPersonaStatus fromJson(const Json& doc);
};
