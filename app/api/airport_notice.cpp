/*
 * Converts the tenant's announcement between JSON and its struct. Members missing from the JSON
 * keep the struct's initial values, and the title alone is left out on writing when it is unset.
 */
#include "app/api/airport_notice.h"

#include "app/api/config_json_reader.h"

AirportNotice AirportNotice::fromJson(const Json* object)
{
    const ConfigJsonReader r(object, QStringLiteral("announcement"));
    AirportNotice n;
    n.id = r.integer("id", n.id);
    n.content = r.text("content", n.content);
    n.title = r.optionalText("title");
    n.updatedAt = r.integer("updated_at", n.updatedAt);
    n.important = r.boolean("important", n.important);
    return n;
}

Json AirportNotice::toJson() const
{
    Json j = Json::object();
    j["id"] = id;
    j["content"] = content.toStdString();
    if (title)
        j["title"] = title->toStdString();
    j["updated_at"] = updatedAt;
    j["important"] = important;
    return j;
}
