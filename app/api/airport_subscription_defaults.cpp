/*
 * Converts the subscription defaults between JSON and their struct. Each initial value of the
 * struct is the fallback for its member, so an absent format list gives clash and v2ray, not an
 * empty list.
 */
#include "app/api/airport_subscription_defaults.h"

#include "app/api/config_json_reader.h"

AirportSubscriptionDefaults AirportSubscriptionDefaults::fromJson(const Json* object)
{
    const ConfigJsonReader r(object, QStringLiteral("subscription"));
    AirportSubscriptionDefaults s;
    s.updateInterval = r.integer("update_interval", s.updateInterval);
    s.formats = r.textList("formats", s.formats);
    s.autoUpdate = r.boolean("auto_update", s.autoUpdate);
    return s;
}

Json AirportSubscriptionDefaults::toJson() const
{
    Json j = Json::object();
    j["update_interval"] = updateInterval;
    j["formats"] = toJsonList(formats);
    j["auto_update"] = autoUpdate;
    return j;
}
