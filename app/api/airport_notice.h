/*
 * Holds one announcement and converts it to and from JSON; the title alone may be unset.
 */
#pragma once

#include "app/runtime/json.h"

#include <QString>

#include <optional>

// The tenant's announcement.
struct AirportNotice {
    qint64 id = 0;
    QString content;
    std::optional<QString> title;
    qint64 updatedAt = 0;
    bool important = false;

    static AirportNotice fromJson(const Json* object);
    Json toJson() const;
};
