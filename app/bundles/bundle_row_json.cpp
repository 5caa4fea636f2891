/*
 * Builds JSON objects from the policy row structs by overload: each of() starts from the shared
 * head, which writes the identifier under the key that row type uses, and then adds its own
 * fields. The functions keep no state, and each call returns a new object.
 */
#include "app/bundles/bundle_row_json.h"

namespace BundleRowJson {

namespace {

Json texts(const QStringList& items)
{
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json list = Json::array();
    for (const QString& item : items)
        list.push_back(toJson(item));
    return list;
}

// The caller passes idKey because the identifier is named differently by row type: "template_id",
// "persona_id" or "policy_id".
Json head(const char* idKey, const QString& id, qint64 schemaVersion, qint64 sequence, qint64 activeSince)
{
    Json row = Json::object();
    row[idKey] = toJson(id);
    row["schema_version"] = schemaVersion;
    row["sequence"] = sequence;
    row["active_since_unix"] = activeSince;
    return row;
}

} // namespace

Json of(const ProtocolTemplateStatus& r)
{
    Json row = head("template_id", r.templateId, r.schemaVersion, r.sequence, r.activeSinceUnix);
    row["required_capabilities"] = texts(r.requiredCapabilities);
    return row;
}

Json of(const PacketTemplateStatus& r)
{
    Json row = head("template_id", r.templateId, r.schemaVersion, r.sequence, r.activeSinceUnix);
    row["applies_to"] = texts(r.appliesTo);
    row["record_size_mode"] = toJson(r.recordSizeMode);
    row["padding_mode"] = toJson(r.paddingMode);
    return row;
}

Json of(const FlowPersonaStatus& r)
{
    Json row = head("persona_id", r.personaId, r.schemaVersion, r.sequence, r.activeSinceUnix);
    row["persona_kind"] = toJson(r.personaKind);
    row["applies_to_outbound_tags"] = texts(r.appliesToOutboundTags);
    // Without a priority the key is left out entirely, so a reader can tell "not set" from a
    // priority of 0.
    if (r.priority)
        row["priority"] = *r.priority;
    return row;
}

Json of(const ScenarioPolicyStatus& r)
{
    Json row = head("policy_id", r.policyId, r.schemaVersion, r.sequence, r.activeSinceUnix);
    row["scheduler_kind"] = toJson(r.schedulerKind);
    row["candidate_count"] = r.candidateCount;
    // As with the priority above, an absent fallback leaves no key behind, not a null value.
    if (r.fallbackKind)
        row["fallback_kind"] = toJson(*r.fallbackKind);
    return row;
}

} // namespace BundleRowJson
