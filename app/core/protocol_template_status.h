#pragma once

// One protocol template row of the core's bundle status. An immutable value.

#include "app/runtime/json.h"

#include <QString>
#include <QStringList>

struct ProtocolTemplateStatus {
    QString templateId;
    qint64 schemaVersion = 0;
    qint64 sequence = 0;
    qint64 activeSinceUnix = 0;
    QStringList requiredCapabilities;

    bool operator==(const ProtocolTemplateStatus&) const = default;
    size_t hash() const;
    QString toString() const;
    static ProtocolTemplateStatus fromJson(const Json& doc);
};
