/*
 * Stands in for the native core with in-memory judges. Each judge call first records its input,
 * then hands over to the test's own function if one is set, and otherwise works out a decision
 * document with a reason_code. The selectors and validateResponse() work without initialize();
 * ensureResponseValidator() is the one that loads on demand and insists on the export.
 */
#include "tests/support/fake_provider_core.h"

#include "app/api/api_errors.h"

FakeProviderCore::FakeProviderCore()
    : exports { QStringLiteral("zyn_provider_v3_select_v2"), QStringLiteral("zyn_provider_v3_select_mutation_v1"),
        QStringLiteral("zyn_provider_v3_validate_response_v1"), QStringLiteral("zyn_api_reality_request_v2"),
        QStringLiteral("zyn_api_transport_verify") }
{
}

QCoro::Task<bool> FakeProviderCore::initialize()
{
    // Clearing loadable after a successful load changes nothing: initialized is not reset here.
    if (loadable)
        initialized = true;
    co_return initialized;
}

std::optional<Json> FakeProviderCore::selectContract(const QString& contractJson, int mode, quint64 nowUnix)
{
    contractInputs.append(contractJson);
    if (contractJudge)
        return contractJudge(contractJson, mode, nowUnix);
    std::optional<Json> parsed = parseJson(contractJson.toUtf8());
    // Malformed input gives a "blocked" document, not an empty optional. The object check must
    // also come before the value() calls below, which throw on other JSON types.
    if (!parsed || !parsed->is_object())
        return Json { { "decision", "blocked" }, { "reason_code", "provider_v3_contract_malformed" } };
    const Json& c = *parsed;
    Json doc = Json::object();
    // All three must hold: with mode 1 and the right schema but core_abi_version 3, the decision
    // is "blocked" and query_path is null, while the contract's version fields are still echoed.
    // nowUnix has no part in the default answer.
    const bool ok = mode == 1 && c.value("schema", Json()) == "client-contract@1" && c.value("core_abi_version", Json()) == 2;
    doc["decision"] = ok ? "use_v3" : "blocked";
    doc["reason_code"] = ok ? "provider_v3_contract_accepted" : "provider_v3_contract_schema_unsupported";
    doc["contract_version"] = c.value("contract_version", Json());
    doc["contract_revision"] = c.value("contract_revision", Json());
    doc["core_abi_version"] = 2;
    doc["schema_version"] = c.value("schema_version", Json());
    doc["authenticated_read_actions"] = c.value("authenticated_read_actions", Json::array());
    doc["query_path"] = ok ? Json("/api/v3/client/query") : Json();
    // The contains() test is needed because c is const, and operator[] on a const Json must not be
    // given an absent key.
    doc["fallback_path"] = c.contains("fallback_path") ? c["fallback_path"] : Json();
    doc["v2_fallback_allowed"] = c.value("v2_fallback_allowed", false);
    return doc;
}

std::optional<Json> FakeProviderCore::selectMutation(const QString& action, const QString& manifestJson)
{
    mutationActions.append(action);
    if (mutationJudge)
        return mutationJudge(action, manifestJson);
    const std::optional<Json> manifest = parseJson(manifestJson.toUtf8());
    if (manifest && manifest->is_array()) {
        // The first entry with this action wins; later duplicates are not looked at.
        for (const Json& entry : *manifest) {
            if (!entry.is_object() || entry.value("action", Json()) != action.toStdString())
                continue;
            Json doc = Json { { "decision", "use_v3" }, { "reason_code", "provider_v3_mutation_listed" } };
            doc["action"] = action.toStdString();
            // A key the entry lacks is copied as null, so the document has all four.
            for (const char* k : { "path", "requires_session", "durable", "max_response_bytes" })
                doc[k] = entry.value(k, Json());
            return doc;
        }
    }
    return Json { { "decision", "blocked" }, { "reason_code", "provider_v3_mutation_unknown" } };
}

Json FakeProviderCore::validateResponse(const QString& operation, bool fallbackAllowed, int status, const QString& replyText)
{
    validatedOperations.append(operation);
    if (responseJudge)
        return responseJudge(operation, fallbackAllowed, status, replyText);
    // The body is not read for other statuses: 503 gives "provider_v3_http_status_503", with
    // "fallback_v2" or "reject" depending on fallbackAllowed.
    if (status != 200)
        return Json { { "decision", fallbackAllowed ? "fallback_v2" : "reject" },
            { "reason_code", "provider_v3_http_status_" + std::to_string(status) } };
    const std::optional<Json> reply = parseJson(replyText.toUtf8());
    // Only the types of c and m are checked, so an integer c of any value is accepted.
    if (!reply || !reply->is_object() || !reply->value("c", Json()).is_number_integer() || !reply->value("m", Json()).is_string())
        return Json { { "decision", "reject" }, { "reason_code", "provider_v3_response_envelope_invalid" } };
    return Json { { "decision", "accept" }, { "reason_code", "provider_v3_response_accepted" } };
}

QCoro::Task<void> FakeProviderCore::ensureResponseValidator()
{
    if (!initialized)
        co_await initialize();
    // Reached with initialized still false when loadable is off; a dropped export ends in the same
    // exception.
    if (!initialized || !exports.contains(QStringLiteral("zyn_provider_v3_validate_response_v1")))
        throw ProviderV3ContractIncompatibility(QStringLiteral("provider_v3_response_validator_unavailable"));
}
