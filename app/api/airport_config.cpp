/*
 * Reads the tenant's configuration record from JSON and writes it back, leaving the nested parts
 * to their own fromJson() and toJson(). Some members are accepted under two names but written
 * under one, and that name is among those read, so a written record can be read again.
 * AirportService relies on this when it adds the contract and selection to the JSON form and
 * parses the result.
 */
#include "app/api/airport_config.h"

#include "app/api/config_json_reader.h"

namespace {

// Anything but an object gives nullopt instead of an error, so a malformed contract or selection
// does not make the whole record unreadable.
std::optional<Json> lenientObject(const Json* v)
{
    if (!v || !v->is_object())
        return std::nullopt;
    return *v;
}

// The fallback is read only if the first key has no member; a present but empty first text does
// not bring it in.
QString firstText(const ConfigJsonReader& r, const char* key, const char* fallbackKey)
{
    if (r.member(key))
        return r.text(key, QString());
    return r.text(fallbackKey, QString());
}

} // namespace

AirportConfig AirportConfig::fromJson(const Json& object)
{
    const ConfigJsonReader r(&object, QStringLiteral("config"));
    AirportConfig c;
    c.airportId = firstText(r, "service_id", "airport_id");
    c.airportName = firstText(r, "service_name", "airport_name");
    c.panelType = r.text("panel_type", c.panelType);
    c.inviteDomain = r.member("invite_domain") ? r.optionalText("invite_domain") : r.optionalText("panel_url");
    c.dnsList = r.textList("dns_list");
    c.apiDomains = r.textList("api_domains");
    c.features = AirportFeatures::fromJson(r.object("features"));
    c.branding = AirportBranding::fromJson(r.object("branding"));
    c.subscription = AirportSubscriptionDefaults::fromJson(r.object("subscription"));
    // Only a present announcement is parsed, so that absence stays nullopt and toJson() leaves the
    // key out.
    if (const Json* notice = r.object("announcement"))
        c.announcement = AirportNotice::fromJson(notice);
    c.providerV3Contract = lenientObject(r.member("provider_v3_contract"));
    c.providerApiSelection = lenientObject(r.member("provider_api_selection"));
    return c;
}

Json AirportConfig::toJson() const
{
    Json j = Json::object();
    j["airport_id"] = airportId.toStdString();
    j["airport_name"] = airportName.toStdString();
    j["panel_type"] = panelType.toStdString();
    if (inviteDomain)
        j["invite_domain"] = inviteDomain->toStdString();
    if (!dnsList.isEmpty())
        j["dns_list"] = toJsonList(dnsList);
    if (!apiDomains.isEmpty())
        j["api_domains"] = toJsonList(apiDomains);
    j["features"] = features.toJson();
    j["branding"] = branding.toJson();
    j["subscription"] = subscription.toJson();
    if (announcement)
        j["announcement"] = announcement->toJson();
    if (providerV3Contract)
        j["provider_v3_contract"] = *providerV3Contract;
    if (providerApiSelection)
        j["provider_api_selection"] = *providerApiSelection;
    return j;
}
