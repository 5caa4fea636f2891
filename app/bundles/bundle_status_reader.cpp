#include "app/bundles/bundle_status_reader.h"

#include "app/bundles/bundle_records.h"
#include "app/log/secure_logger.h"

#include <span>

namespace {

bool textKeysAreTexts(const Json& object, std::span<const char* const> keys)
{
    for (const char* key : keys) {
        const auto it = object.find(key);
        if (it != object.end() && !it->is_string())
            return false;
    }
    return true;
}

QString typeName(const Json& value)
{
    return QString::fromLatin1(value.type_name());
}

// Rows whose text keys hold texts; the others are dropped and logged.
Json readableRows(const Json& list, std::span<const char* const> textKeys)
{
    Json rows = Json::array();
    for (const Json& item : list) {
        if (!item.is_object())
            continue;
        if (!textKeysAreTexts(item, textKeys)) {
            appLog(QStringLiteral("[BundleRuntime] phase-C row parse failed; dropping: row text field has a non-text value"));
            continue;
        }
        rows.push_back(item);
    }
    return rows;
}

} // namespace

BundleRuntimeStatus readBundleStatus(const Json& doc, BundlePolicyLists& reported)
{
    if (!doc.is_object())
        throw BundleException(QStringLiteral("bundle status is not an object"));
    for (const char* key : { "running", "lkg_loaded", "legacy_fallback", "kill_switch_engaged" }) {
        const auto it = doc.find(key);
        if (it != doc.end() && !it->is_boolean())
            throw BundleException(QStringLiteral("\"%1\" is not a boolean").arg(QLatin1String(key)));
    }
    for (const char* key : { "active_bundle_id", "last_activation_result" }) {
        const auto it = doc.find(key);
        if (it != doc.end() && !it->is_string())
            throw BundleException(QStringLiteral("\"%1\" is not a text").arg(QLatin1String(key)));
    }
    Json readable = doc;
    if (const auto policy = readable.find("kill_switch_policy"); policy != readable.end()) {
        static constexpr const char* policyKeys[]
            = { "switch_id", "reason_code", "reason_message", "user_message", "scope", "scope_value" };
        const bool usable = policy->is_object() && textKeysAreTexts(*policy, policyKeys);
        if (!usable)
            readable.erase("kill_switch_policy");
    }
    // Static arrays: an initializer_list inside the table would end with the table's declaration.
    static constexpr const char* protocolKeys[] = { "template_id" };
    static constexpr const char* packetKeys[] = { "template_id", "record_size_mode", "padding_mode" };
    static constexpr const char* personaKeys[] = { "persona_id", "persona_kind" };
    static constexpr const char* scenarioKeys[] = { "policy_id", "scheduler_kind", "fallback_kind" };
    static constexpr std::pair<const char*, std::span<const char* const>> lists[] = {
        { "protocol_templates", protocolKeys },
        { "packet_templates", packetKeys },
        { "flow_personas", personaKeys },
        { "scenario_policies", scenarioKeys },
    };
    for (const auto& [key, textKeys] : lists) {
        const auto it = readable.find(key);
        if (it == readable.end())
            continue;
        if (!it->is_array()) {
            appLog(QStringLiteral("[BundleRuntime] phase-C sub-array has non-list type (") + typeName(*it)
                + QStringLiteral("); treating as missing for forward compat"));
            readable.erase(key);
            continue;
        }
        *it = readableRows(*it, textKeys);
    }
    const BundleRuntimeStatus status = BundleRuntimeStatus::fromJson(readable);
    const auto present = [&](const char* key, const auto& rows) {
        return readable.contains(key) && !readable.at(key).is_null() ? std::optional(rows) : std::nullopt;
    };
    reported = { present("protocol_templates", status.protocolTemplates), present("packet_templates", status.packetTemplates),
        present("flow_personas", status.flowPersonas), present("scenario_policies", status.scenarioPolicies) };
    return status;
}

BundleRuntimeStatus readBundleStatus(const Json& doc)
{
    BundlePolicyLists lists;
    return readBundleStatus(doc, lists);
}
