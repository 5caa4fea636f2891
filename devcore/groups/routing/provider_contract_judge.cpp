#include "devcore/groups/routing/provider_contract_judge.h"

#include <regex>

namespace devcore {

namespace {

constexpr int64_t kCoreAbiVersion = 2;
constexpr const char* kQueryPath = "/api/v3/client/query";
constexpr const char* kV2Path = "/api/v2/query";

Json decision(const char* decision, const std::string& reason)
{
    Json doc = Json::object();
    doc["decision"] = decision;
    doc["reason_code"] = reason;
    return doc;
}

Json blockedContract(const std::string& reason)
{
    Json doc = decision("blocked", reason);
    doc["contract_version"] = nullptr;
    doc["contract_revision"] = nullptr;
    doc["core_abi_version"] = kCoreAbiVersion;
    doc["schema_version"] = nullptr;
    doc["authenticated_read_actions"] = Json::array();
    doc["query_path"] = nullptr;
    doc["fallback_path"] = nullptr;
    doc["v2_fallback_allowed"] = false;
    return doc;
}

bool isOperationName(std::string_view name)
{
    static const std::regex pattern("^[a-z0-9_]+(\\.[a-z0-9_]+)+$");
    return !name.empty() && name.size() <= 64 && std::regex_match(name.begin(), name.end(), pattern);
}

bool isIntegerOrText(const Json& value)
{
    return value.is_number_integer() || (value.is_string() && !value.empty());
}

} // namespace

Json ProviderContractJudge::selectContract(std::string_view contractText, int32_t mode, uint64_t nowUnix)
{
    if (mode != 1)
        return blockedContract("provider_v3_selector_mode_unsupported");
    Json contract = parseJsonText(contractText);
    if (!contract.is_object())
        return blockedContract("provider_v3_contract_malformed");
    // The contract may come wrapped in the service's reply envelope.
    if (contract.value("code", Json()) == 0 && contract.value("data", Json()).is_object())
        contract = contract["data"];
    if (contract.value("schema", Json()) != "client-contract@1")
        return blockedContract("provider_v3_contract_schema_unsupported");
    const Json abi = contract.value("core_abi_version", Json());
    if (!abi.is_number_integer() || abi.get<int64_t>() != kCoreAbiVersion)
        return blockedContract("provider_v3_core_abi_unsupported");
    auto expires = contract.find("expires_at");
    if (expires != contract.end() && (!expires->is_number_integer() || expires->get<int64_t>() <= int64_t(nowUnix)))
        return blockedContract("provider_v3_contract_expired");
    if (!isIntegerOrText(contract.value("contract_version", Json())) || !isIntegerOrText(contract.value("contract_revision", Json()))
        || !isIntegerOrText(contract.value("schema_version", Json())))
        return blockedContract("provider_v3_contract_identity_invalid");
    if (contract.value("query_path", Json()) != kQueryPath)
        return blockedContract("provider_v3_contract_route_invalid");
    const Json fallbackAllowed = contract.value("v2_fallback_allowed", Json());
    const Json fallbackPath = contract.contains("fallback_path") ? contract["fallback_path"] : Json("missing");
    if (!fallbackAllowed.is_boolean() || !(fallbackPath.is_null() || fallbackPath == kV2Path)
        || (fallbackPath.is_null() && fallbackAllowed.get<bool>()))
        return blockedContract("provider_v3_contract_route_invalid");
    const Json reads = contract.value("authenticated_read_actions", Json());
    if (!reads.is_array())
        return blockedContract("provider_v3_contract_reads_invalid");
    for (const auto& action : reads) {
        if (!action.is_string() || !isOperationName(action.get_ref<const std::string&>()))
            return blockedContract("provider_v3_contract_reads_invalid");
    }

    Json doc = decision("use_v3", "provider_v3_contract_accepted");
    doc["contract_version"] = contract["contract_version"];
    doc["contract_revision"] = contract["contract_revision"];
    doc["core_abi_version"] = kCoreAbiVersion;
    doc["schema_version"] = contract["schema_version"];
    doc["authenticated_read_actions"] = reads;
    doc["query_path"] = kQueryPath;
    doc["fallback_path"] = fallbackPath;
    doc["v2_fallback_allowed"] = fallbackAllowed;
    return doc;
}

Json ProviderContractJudge::selectMutation(std::string_view action, std::string_view manifestText)
{
    if (!isOperationName(action))
        return decision("blocked", "provider_v3_mutation_action_invalid");
    Json manifest = parseJsonText(manifestText);
    if (!manifest.is_array())
        return decision("blocked", "provider_v3_mutation_manifest_invalid");
    for (const auto& entry : manifest) {
        if (!entry.is_object() || entry.value("action", Json()) != action)
            continue;
        const Json path = entry.value("path", Json());
        const Json session = entry.value("requires_session", Json());
        const Json durable = entry.value("durable", Json());
        const Json limit = entry.value("max_response_bytes", Json());
        bool pathOk = path.is_string() && path.get_ref<const std::string&>().rfind("/api/v3/client/", 0) == 0;
        if (!pathOk || !session.is_boolean() || !durable.is_boolean() || !limit.is_number_integer() || limit.get<int64_t>() < 1)
            return decision("blocked", "provider_v3_mutation_entry_invalid");
        Json doc = decision("use_v3", "provider_v3_mutation_listed");
        doc["action"] = std::string(action);
        doc["path"] = path;
        doc["requires_session"] = session;
        doc["durable"] = durable;
        doc["max_response_bytes"] = limit;
        return doc;
    }
    return decision("blocked", "provider_v3_mutation_unknown");
}

Json ProviderContractJudge::validateResponse(std::string_view operation, int32_t status, std::string_view body, bool allowFallback)
{
    if (!isOperationName(operation))
        return decision("reject", "provider_v3_operation_invalid");
    if (status != 200) {
        if (allowFallback)
            return decision("fallback_v2", "provider_v3_http_status_" + std::to_string(status));
        return decision("reject", "provider_v3_http_status_" + std::to_string(status));
    }
    Json reply = parseJsonText(body);
    if (!reply.is_object())
        return decision("reject", "provider_v3_response_not_object");
    auto version = reply.find("v");
    if (version != reply.end() && !(version->is_number_integer() && version->get<int64_t>() == 2))
        return decision("reject", "provider_v3_response_version_invalid");
    if (!reply.value("c", Json()).is_number_integer() || !reply.value("m", Json()).is_string())
        return decision("reject", "provider_v3_response_envelope_invalid");
    auto data = reply.find("d");
    if (data != reply.end() && !data->is_object() && !data->is_null())
        return decision("reject", "provider_v3_response_data_invalid");
    auto receipt = reply.find("operation_receipt");
    if (receipt != reply.end()) {
        const Json& r = *receipt;
        bool ok = r.is_object() && r.value("id", Json()).is_string() && !r["id"].get_ref<const std::string&>().empty()
            && r["id"].get_ref<const std::string&>().size() <= 64 && isSafePositiveInteger(r.value("created_at", Json()))
            && r.value("state", Json()).is_string();
        if (!ok)
            return decision("reject", "provider_v3_operation_receipt_invalid");
    }
    if (data != reply.end() && data->is_object() && data->contains("entitlement_generation")
        && !isSafePositiveInteger((*data)["entitlement_generation"]))
        return decision("reject", "provider_v3_entitlement_generation_invalid");
    return decision("accept", "provider_v3_response_accepted");
}

} // namespace devcore
