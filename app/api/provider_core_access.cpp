#include "app/api/provider_core_access.h"

#include "app/core/kiln_ffi_bindings.h"
#include "app/core/provider_v3_response_validator.h"

namespace {

class KilnBindingsForward final : public ProviderCoreAccess {
public:
    explicit KilnBindingsForward(KilnFfiBindings& bindings)
        : m_bindings(bindings)
    {
    }

    QCoro::Task<bool> initialize() override
    {
        const Future<bool> loaded = m_bindings.initialize();
        co_return co_await loaded;
    }
    bool isInitialized() const override { return m_bindings.isInitialized(); }
    std::optional<QString> libraryPath() const override { return m_bindings.libraryPath(); }
    // The route selection asks for the three generation-3 judges by name; the native transport
    // opens the library itself and finds its own exports.
    bool hasExport(const QString& name) const override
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
    HttpHeaders clientCapabilityHeaders() override
    {
        HttpHeaders headers;
        const QMap<QString, QString> found = ProviderV3ResponseValidator::clientCapabilityHeaders(m_bindings);
        for (auto it = found.begin(); it != found.end(); ++it)
            headers.append({ it.key(), it.value() });
        return headers;
    }
    std::optional<Json> selectContract(const QString& contractJson, quint64 nowUnix) override
    {
        return m_bindings.providerV3SelectV2(contractJson, nowUnix);
    }
    std::optional<Json> selectMutation(const QString& action, const QString& manifestJson) override
    {
        return m_bindings.providerV3SelectMutationV1(action, manifestJson);
    }
    Json validateResponse(const QString& operation, bool fallbackAllowed, int status, const QString& replyText) override
    {
        return ProviderV3ResponseValidator::validate(m_bindings, operation, fallbackAllowed, status, replyText);
    }
    QCoro::Task<void> ensureResponseValidator() override
    {
        const Future<void> available = ProviderV3ResponseValidator::ensureAvailable(m_bindings);
        co_await available;
    }

private:
    KilnFfiBindings& m_bindings;
};

} // namespace

ProviderCoreAccess& ProviderCoreAccess::production()
{
    static KilnBindingsForward core(KilnFfiBindings::instance());
    return core;
}

std::unique_ptr<ProviderCoreAccess> ProviderCoreAccess::forwardingTo(KilnFfiBindings& bindings)
{
    return std::make_unique<KilnBindingsForward>(bindings);
}
