#include "app/api/provider_api_selection.h"

#include "app/api/api_errors.h"
#include "app/api/client_mutation_routes.h"
#include "app/api/provider_core_access.h"
#include "app/api/query_operations.h"
#include "app/runtime/clock.h"

namespace {

constexpr qsizetype kMaxInputBytes = 65536;

Json contractShape(const char* decision, const char* reason)
{
    Json doc = Json::object();
    doc["decision"] = decision;
    doc["reason_code"] = reason;
    doc["contract_version"] = nullptr;
    doc["contract_revision"] = nullptr;
    doc["core_abi_version"] = nullptr;
    doc["schema_version"] = nullptr;
    doc["authenticated_read_actions"] = Json::array();
    return doc;
}

bool isNonEmptyText(const Json& v)
{
    return v.is_string() && !v.get_ref<const std::string&>().empty();
}

Json contractSelection(ProviderCoreAccess& core, const Json& contract, quint64 now)
{
    if (!core.hasExport(QString::fromLatin1(ProviderApiSelection::selectExport)))
        return contractShape("use_v2", "provider_v3_core_contract_unavailable");
    const QString input = compactJsonText(contract);
    if (input.toUtf8().size() > kMaxInputBytes)
        return contractShape("blocked", "provider_v3_contract_input_too_large");
    const std::optional<Json> reply = core.selectContract(input, now);
    const Json decision = reply && reply->is_object() ? reply->value("decision", Json()) : Json();
    if (!(decision == "use_v3" || decision == "use_v2" || decision == "blocked") || !isNonEmptyText(reply->value("reason_code", Json())))
        return contractShape("blocked", "provider_v3_selector_response_invalid");
    return *reply;
}

Json mutationSelector(ProviderCoreAccess& core, const QString& action, const QString& manifest)
{
    auto blocked = [](const char* reason) { return Json { { "decision", "blocked" }, { "reason_code", reason } }; };
    if (!core.hasExport(QString::fromLatin1(ProviderApiSelection::selectMutationExport)))
        return blocked("provider_v3_mutation_selector_unavailable");
    if (action.toUtf8().size() > 64 || manifest.toUtf8().size() > kMaxInputBytes)
        return blocked("provider_v3_mutation_manifest_invalid");
    const std::optional<Json> reply = core.selectMutation(action, manifest);
    if (!reply || !reply->is_object() || !reply->value("decision", Json()).is_string() || !reply->value("reason_code", Json()).is_string())
        return blocked("provider_v3_mutation_selector_response_invalid");
    return *reply;
}

Json mutationSelection(ProviderCoreAccess& core, const Json& contract)
{
    Json kept = Json::array();
    const Json identity = contract.value("identity", Json());
    const Json mutations = identity.is_object() ? identity.value("mutations", Json()) : Json();
    if (!mutations.is_array())
        return kept;
    for (const Json& m : mutations)
        if (!m.is_object())
            return kept;
    const QString manifest = compactJsonText(mutations);
    if (manifest.toUtf8().size() > kMaxInputBytes)
        return kept;
    for (const ClientMutationRouteSpec& row : ClientMutationRoutes::table()) {
        const Json reply = mutationSelector(core, row.action, manifest);
        if (reply.value("decision", Json()) == "use_v3" && reply.value("action", Json()) == row.action.toStdString()
            && reply.value("path", Json()).is_string() && reply.value("requires_session", Json()).is_boolean()
            && reply.value("durable", Json()).is_boolean() && reply.value("max_response_bytes", Json()).is_number_integer())
            kept.push_back(reply);
    }
    return kept;
}

Json downgrade(const Json& selection, const QString& reason, const QString& tenant, const QString& device)
{
    Json doc = ProviderApiSelection::useV2Record(reason, tenant, device);
    const bool fallback
        = selection.value("v2_fallback_allowed", Json()) == true && selection.value("fallback_path", Json()) == "/api/v2/query";
    if (!fallback) {
        doc["decision"] = "blocked";
        doc["query_path"] = nullptr;
        doc["fallback_path"] = nullptr;
    }
    return doc;
}

[[noreturn]] void incompatible(const QString& reason)
{
    throw ProviderV3ContractIncompatibility(reason);
}

} // namespace

Json ProviderApiSelection::useV2Record(const QString& reason, const QString& tenant, const std::optional<QString>& device)
{
    Json doc = Json::object();
    doc["decision"] = "use_v2";
    doc["reason_code"] = reason.toStdString();
    doc["contract_version"] = nullptr;
    doc["contract_revision"] = nullptr;
    doc["core_abi_version"] = nullptr;
    doc["schema_version"] = nullptr;
    doc["authenticated_read_actions"] = Json::array();
    doc["query_path"] = "/api/v2/query";
    doc["fallback_path"] = "/api/v2/query";
    doc["v2_fallback_allowed"] = false;
    doc["_client_airport_id"] = tenant.toStdString();
    if (device)
        doc["_client_installation_id"] = device->toStdString();
    return doc;
}

QCoro::Task<Json> ProviderApiSelection::resolve(ProviderCoreAccess& core, std::optional<Json> contract, QString tenant, QString device)
{
    if (!contract)
        co_return useV2Record(QStringLiteral("provider_v3_not_advertised"), tenant);
    if (tenant.trimmed().isEmpty() || device.trimmed().isEmpty())
        co_return useV2Record(QStringLiteral("provider_v3_installation_identity_unknown"), tenant);
    if (!co_await core.initialize())
        co_return useV2Record(QStringLiteral("provider_v3_core_contract_unavailable"), tenant, device);
    const quint64 now = quint64(Clock::instance().wallNowMs() / 1000);
    const Json doc = contractSelection(core, *contract, now);
    const bool validatorAvailable = core.hasExport(QString::fromLatin1(validateExport));
    Json selection = doc;
    selection["_client_airport_id"] = tenant.toStdString();
    selection["_client_installation_id"] = device.toStdString();
    selection["identity_mutations"] = mutationSelection(core, *contract);
    if (selection["decision"] == "use_v3") {
        const Json abi = selection.value("core_abi_version", Json());
        if (!(abi.is_number_integer() && abi.get<qint64>() == 2))
            co_return downgrade(selection, QStringLiteral("provider_v3_core_abi_unsupported"), tenant, device);
        if (!validatorAvailable)
            co_return downgrade(selection, QStringLiteral("provider_v3_response_validator_unavailable"), tenant, device);
        if (!selection.contains("fallback_path"))
            incompatible(QStringLiteral("provider_v3_route_contract_invalid"));
        const Json& fallbackPath = selection["fallback_path"];
        const Json& fallbackAllowed
            = selection.value("v2_fallback_allowed", Json()).is_boolean() ? selection["v2_fallback_allowed"] : Json();
        const bool pathOk = fallbackPath == "/api/v2/query" || (fallbackPath.is_null() && fallbackAllowed == false);
        if (!pathOk || selection.value("query_path", Json()) != "/api/v3/client/query" || !fallbackAllowed.is_boolean())
            incompatible(QStringLiteral("provider_v3_route_contract_invalid"));
    }
    co_return selection;
}

bool ProviderApiSelection::shouldRouteAsV3Mutation(const QString& action, const std::optional<Json>& selection)
{
    if (!selection || !selection->is_object() || selection->value("decision", Json()) != "use_v3")
        return false;
    const Json mutations = selection->value("identity_mutations", Json());
    if (!mutations.is_array())
        return false;
    const Json* entry = nullptr;
    for (const Json& m : mutations) {
        if (m.is_object() && m.value("action", Json()) == action.toStdString()) {
            entry = &m;
            break;
        }
    }
    if (!entry)
        return false;
    const ClientMutationRouteSpec* row = ClientMutationRoutes::find(action);
    if (!row)
        return false;
    if (entry->value("path", Json()) != row->routePath().toStdString())
        return false;
    const Json session = entry->value("requires_session", Json());
    if (!session.is_boolean() || session.get<bool>() != (row->route == ClientMutationRoute::session))
        return false;
    const Json durable = entry->value("durable", Json());
    if (!durable.is_boolean() || durable.get<bool>() != (row->effect == ClientMutationEffect::effect))
        return false;
    const Json limit = entry->value("max_response_bytes", Json());
    const qint64 expected = QueryOperations::ruleOperationSet().contains(action) ? 4194304 : 65536;
    return limit.is_number_integer() && limit.get<qint64>() == expected;
}

QueryRouteSelection QueryRouteSelection::select(
    const std::optional<Json>&, const QString& action, const QString& tenant, const QString& device, const QString&)
{
    // This build knows the "v3-required" mode only: reads never consult the selection.
    if (tenant.isEmpty() || device.isEmpty())
        incompatible(QStringLiteral("provider_v3_selection_scope_mismatch"));
    if (!QueryOperations::isV3Read(action))
        incompatible(QStringLiteral("client_v3_action_unsupported"));
    return QueryRouteSelection { QStringLiteral("/api/v3/client/query"), QStringLiteral("/api/v3/client/query"), true, false };
}

void ProviderApiSelection::checkRawResponseSize(const QString& action, qint64 rawBytes)
{
    // The envelope's other members (nonce, tag, time, signature, code) are far below the slack.
    constexpr qint64 kEnvelopeSlack = 65536;
    if (rawBytes > QueryOperations::maxResponseBytesForOp(action) / 3 * 4 + kEnvelopeSlack)
        incompatible(QStringLiteral("provider_v3_response_too_large"));
}

ProviderV3ResponseDecision ProviderApiSelection::checkResponse(
    ProviderCoreAccess& core, const QString& action, bool fallbackAllowed, int status, const QString& replyText)
{
    if (replyText.toUtf8().size() > QueryOperations::maxResponseBytesForOp(action))
        incompatible(QStringLiteral("provider_v3_response_too_large"));
    if (!core.isInitialized() || !core.hasExport(QString::fromLatin1(validateExport)))
        incompatible(QStringLiteral("provider_v3_response_validator_unavailable"));
    const Json verdict = core.validateResponse(action, fallbackAllowed, status, replyText);
    const Json reason = verdict.is_object() ? verdict.value("reason_code", Json()) : Json();
    if (!isNonEmptyText(reason))
        incompatible(QStringLiteral("provider_v3_validator_response_invalid"));
    const QString reasonCode = toQString(reason.get<std::string>());
    const Json decision = verdict.value("decision", Json());
    if (decision == "accept") {
        if (status == 200)
            return ProviderV3ResponseDecision::accept;
        incompatible(reasonCode);
    }
    if (decision == "fallback_v2") {
        if (status != 200 && fallbackAllowed)
            return ProviderV3ResponseDecision::fallbackV2;
        incompatible(reasonCode);
    }
    if (decision == "reject")
        incompatible(reasonCode);
    incompatible(QStringLiteral("provider_v3_validator_response_invalid"));
}
