#include "app/core/provider_v3_response_validator.h"

#include "app/api/api_errors.h"
#include "app/api/query_operations.h"
#include "app/core/kiln_ffi_bindings.h"

namespace {

Json refusal(const char* reason)
{
    return Json { { "decision", "reject" }, { "reason_code", reason } };
}

// A sample is accepted when the validator says "accept" with a reason for status 200.
bool sampleAccepted(KilnFfiBindings& bindings, const QString& operation, const Json& sample)
{
    try {
        const Json decision = ProviderV3ResponseValidator::validate(bindings, operation, false, 200, compactJsonText(sample));
        const auto reason = decision.find("reason_code");
        if (reason == decision.end() || !reason->is_string() || reason->get<std::string>().empty())
            return false;
        const auto verdict = decision.find("decision");
        return verdict != decision.end() && *verdict == "accept";
    } catch (...) {
        return false;
    }
}

struct HeaderCache {
    const KilnFfiBindings* owner = nullptr;
    QMap<QString, QString> headers;
};

HeaderCache& headerCache()
{
    static HeaderCache cache;
    return cache;
}

} // namespace

qint64 ProviderV3ResponseValidator::responseLimitFor(const QString& operation)
{
    return QueryOperations::maxResponseBytesForOp(operation);
}

Json ProviderV3ResponseValidator::validate(
    KilnFfiBindings& bindings, const QString& operation, bool allowFallback, int status, const QString& body)
{
    bindings.ensureInitialized();
    if (!bindings.exports().zyn_provider_v3_validate_response_v1)
        return refusal("provider_v3_response_validator_unavailable");
    const qint64 limit = responseLimitFor(operation);
    const QByteArray name = operation.toUtf8();
    const QByteArray bytes = body.toUtf8();
    if (operation.isEmpty() || name.size() > 64 || bytes.size() > limit)
        return refusal("provider_v3_response_input_invalid");
    const std::optional<Json> decision = bindings.providerV3ValidateResponseV1(name, status, bytes, allowFallback);
    if (!decision)
        return refusal("provider_v3_validator_response_invalid");
    return *decision;
}

Future<void> ProviderV3ResponseValidator::ensureAvailable(KilnFfiBindings& bindings)
{
    auto unavailable = [] {
        return std::make_exception_ptr(ProviderV3ContractIncompatibility(QStringLiteral("provider_v3_response_validator_unavailable")));
    };
    if (bindings.isInitialized())
        return bindings.exports().zyn_provider_v3_validate_response_v1 ? Future<void>::ready() : Future<void>::failed(unavailable());
    Future<bool> loaded = bindings.initialize();
    Completer<void> out;
    loaded.onReady([&bindings, loaded, out, unavailable]() mutable {
        if (!loaded.hasError() && loaded.result() && bindings.exports().zyn_provider_v3_validate_response_v1)
            out.complete();
        else
            out.fail(unavailable());
    });
    return out.future();
}

QMap<QString, QString> ProviderV3ResponseValidator::clientCapabilityHeaders(KilnFfiBindings& bindings)
{
    if (!bindings.isInitialized() || !bindings.exports().zyn_provider_v3_validate_response_v1)
        return {};
    HeaderCache& cache = headerCache();
    if (cache.owner == &bindings)
        return cache.headers;
    QMap<QString, QString> headers;
    Json receipt = { { "v", 2 }, { "c", 0 }, { "m", "" }, { "d", Json::object() },
        { "operation_receipt", { { "id", "d476a11d-0d71-4820-a815-4ac1bdc5d810" }, { "created_at", 1700 }, { "state", "completed" } } } };
    if (sampleAccepted(bindings, QStringLiteral("device.checkin"), receipt)) {
        Json repeated = receipt;
        repeated["c"] = 2001;
        repeated["m"] = "already checked in";
        if (sampleAccepted(bindings, QStringLiteral("device.checkin"), repeated))
            headers.insert(QStringLiteral("X-Client-Operation-Receipt"), QStringLiteral("completed-v1"));
    }
    const Json entitlement = { { "v", 2 }, { "c", 0 }, { "m", "" }, { "d", { { "raw", "" }, { "entitlement_generation", 1 } } } };
    if (sampleAccepted(bindings, QStringLiteral("user.sub"), entitlement))
        headers.insert(QStringLiteral("X-Client-Entitlement-Generation"), QStringLiteral("1"));
    cache.owner = &bindings;
    cache.headers = headers;
    return headers;
}
