#include "app/core/bundle_runtime_status.h"

#include "app/core/status_record_fields.h"

using namespace StatusRecordFields;

namespace {

template <typename Row> QList<Row> rows(const Json& doc, const char* key)
{
    QList<Row> out;
    const auto it = doc.is_object() ? doc.find(key) : doc.end();
    if (!doc.is_object() || it == doc.end() || !it->is_array())
        return out;
    for (const Json& item : *it)
        if (item.is_object())
            out << Row::fromJson(item);
    return out;
}

template <typename Row> size_t listHash(const QList<Row>& list)
{
    size_t seed = 0;
    for (const Row& row : list)
        combine(seed, row.hash());
    return seed;
}

} // namespace

size_t BundleRuntimeStatus::hash() const
{
    size_t seed = hashAll(running, activeBundleId, lkgLoaded, lkgAgeSeconds, legacyFallback, killSwitchEngaged, lastActivationTimestamp,
        lastActivationResult);
    combine(seed, killSwitchPolicy ? killSwitchPolicy->hash() : 0);
    combine(seed, listHash(protocolTemplates));
    combine(seed, listHash(packetTemplates));
    combine(seed, listHash(flowPersonas));
    combine(seed, listHash(scenarioPolicies));
    return seed;
}

BundleRuntimeStatus BundleRuntimeStatus::fromJson(const Json& doc)
{
    BundleRuntimeStatus s;
    s.running = boolean(doc, "running");
    s.activeBundleId = text(doc, "active_bundle_id");
    s.lkgLoaded = boolean(doc, "lkg_loaded");
    s.lkgAgeSeconds = integer(doc, "lkg_age_seconds");
    s.legacyFallback = boolean(doc, "legacy_fallback");
    s.killSwitchEngaged = boolean(doc, "kill_switch_engaged");
    s.lastActivationTimestamp = integer(doc, "last_activation_timestamp");
    s.lastActivationResult = text(doc, "last_activation_result", QStringLiteral("None"));
    if (doc.is_object()) {
        const auto policy = doc.find("kill_switch_policy");
        if (policy != doc.end() && policy->is_object())
            s.killSwitchPolicy = KillSwitchPolicy::fromJson(*policy);
    }
    s.protocolTemplates = rows<ProtocolTemplateStatus>(doc, "protocol_templates");
    s.packetTemplates = rows<PacketTemplateStatus>(doc, "packet_templates");
    s.flowPersonas = rows<FlowPersonaStatus>(doc, "flow_personas");
    s.scenarioPolicies = rows<ScenarioPolicyStatus>(doc, "scenario_policies");
    return s;
}
