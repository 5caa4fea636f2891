#include "app/core/kiln_provider_core_access.h"

#include "app/core/kiln_ffi_bindings.h"
#include "app/core/provider_v3_response_validator.h"

QCoro::Task<bool> KilnProviderCoreAccess::initialize()
{
    const Future<bool> loaded = m_bindings.initialize();
    co_return co_await loaded;
}

bool KilnProviderCoreAccess::isInitialized() const
{
    return m_bindings.isInitialized();
}

std::optional<QString> KilnProviderCoreAccess::libraryPath() const
{
    return m_bindings.libraryPath();
}

// The route selection asks for the three generation-3 judges by name; the native transport
// opens the library itself and finds its own exports.
bool KilnProviderCoreAccess::hasExport(const QString& name) const
{
    if (!m_bindings.isInitialized())
        return false;
    const CoreExports& exports = m_bindings.exports();
    if (name == QLatin1String("zyn_provider_v3_select_v2"))
        return exports.zyn_provider_v3_select_v2 != nullptr;
    if (name == QLatin1String("zyn_provider_v3_select_mutation_v1"))
        return exports.zyn_provider_v3_select_mutation_v1 != nullptr;
    if (name == QLatin1String("zyn_provider_v3_validate_response_v1"))
        return exports.zyn_provider_v3_validate_response_v1 != nullptr;
    return false;
}

HttpHeaders KilnProviderCoreAccess::clientCapabilityHeaders()
{
    HttpHeaders headers;
    const QMap<QString, QString> found = ProviderV3ResponseValidator::clientCapabilityHeaders(m_bindings);
    for (auto it = found.begin(); it != found.end(); ++it)
        headers.append({ it.key(), it.value() });
    return headers;
}

std::optional<Json> KilnProviderCoreAccess::selectContract(const QString& contractJson, quint64 nowUnix)
{
    return m_bindings.providerV3SelectV2(contractJson, nowUnix);
}

std::optional<Json> KilnProviderCoreAccess::selectMutation(const QString& action, const QString& manifestJson)
{
    return m_bindings.providerV3SelectMutationV1(action, manifestJson);
}

Json KilnProviderCoreAccess::validateResponse(const QString& operation, bool fallbackAllowed, int status, const QString& replyText)
{
    return ProviderV3ResponseValidator::validate(m_bindings, operation, fallbackAllowed, status, replyText);
}

QCoro::Task<void> KilnProviderCoreAccess::ensureResponseValidator()
{
    const Future<void> available = ProviderV3ResponseValidator::ensureAvailable(m_bindings);
    co_await available;
}

ProviderCoreAccess& ProviderCoreAccess::production()
{
    static KilnProviderCoreAccess core(KilnFfiBindings::instance());
    return core;
}
