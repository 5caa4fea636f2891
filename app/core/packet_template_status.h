#pragma once

// One packet template row of the core's bundle status. An immutable value.

#include "app/runtime/json.h"

#include <QString>
#include <QStringList>

struct PacketTemplateStatus {
    QString templateId;
    qint64 schemaVersion = 0;
    qint64 sequence = 0;
    qint64 activeSinceUnix = 0;
    QStringList appliesTo;
    QString recordSizeMode;
    QString paddingMode;

    bool operator==(const PacketTemplateStatus&) const = default;
    size_t hash() const;
    QString toString() const;
    static PacketTemplateStatus fromJson(const Json& doc);
};
