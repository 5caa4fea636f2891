#pragma once

#include "app/runtime/json.h"

#include <QStringList>

// How the tenant's node subscriptions are fetched by default. Every key is always written.
struct AirportSubscriptionDefaults {
    qint64 updateInterval = 3600;
    QStringList formats { QStringLiteral("clash"), QStringLiteral("v2ray") };
    bool autoUpdate = true;

    static AirportSubscriptionDefaults fromJson(const Json* object);
    Json toJson() const;
};
