/*
 * Converts the record of a downloaded pack from and to JSON. Reading yields nothing unless the
 * three required fields have text, while faulty optional fields are just left unset.
 */
#include "app/routing/rules/routing_pack_identity.h"

#include "app/routing/rule_text.h"
#include "app/runtime/json_readers.h"

std::optional<RoutingPackIdentity> RoutingPackIdentity::fromJson(const Json& object)
{
    if (!object.is_object())
        return std::nullopt;
    RoutingPackIdentity identity;
    // An absent field becomes an empty string, so the single emptiness test below covers absent
    // and empty alike.
    identity.airportId = trimmedText(jsonText(jsonEntry(object, "airport_id")).value_or(QString()));
    identity.manifestVersion = trimmedText(jsonText(jsonEntry(object, "manifest_version")).value_or(QString()));
    identity.url = jsonText(jsonEntry(object, "url")).value_or(QString());
    if (identity.airportId.isEmpty() || identity.manifestVersion.isEmpty() || identity.url.isEmpty())
        return std::nullopt;
    identity.packVersion = jsonText(jsonEntry(object, "pack_version")).value_or(QString());
    const Json* sha = jsonEntry(object, "sha256");
    // A value that is no string, or only blanks, leaves the hash unset without rejecting the
    // record. Lower-casing makes " AB12 " and "ab12" equal when identities are compared.
    if (sha && sha->is_string()) {
        const QString trimmed = trimmedText(toQString(sha->get<std::string>()));
        if (!trimmed.isEmpty())
            identity.sha256 = trimmed.toLower();
    }
    const Json* etag = jsonEntry(object, "etag");
    if (etag && etag->is_string()) {
        const QString trimmed = trimmedText(toQString(etag->get<std::string>()));
        // Keeps its case, unlike the hash, because entity tags are compared case-sensitively.
        if (!trimmed.isEmpty())
            identity.etag = trimmed;
    }
    return identity;
}

Json RoutingPackIdentity::toJson() const
{
    Json j = Json::object();
    // The leading :: is needed since the member toJson hides the free function of that name.
    j["airport_id"] = ::toJson(airportId);
    j["manifest_version"] = ::toJson(manifestVersion);
    j["pack_version"] = ::toJson(packVersion);
    j["url"] = ::toJson(url);
    if (sha256)
        j["sha256"] = ::toJson(*sha256);
    if (etag)
        j["etag"] = ::toJson(*etag);
    return j;
}
