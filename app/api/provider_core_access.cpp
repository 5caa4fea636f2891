#include "app/api/provider_core_access.h"

#include "app/api/api_errors.h"

namespace {

// Stands in until the core bindings are part of the build: no library is loaded, so the core
// transport is never taken and the generation-3 judges report themselves unavailable.
class NoCoreBindings final : public ProviderCoreAccess {
public:
    QCoro::Task<bool> initialize() override { co_return false; }
    bool isInitialized() const override { return false; }
    std::optional<QString> libraryPath() const override { return std::nullopt; }
    bool hasExport(const QString&) const override { return false; }
    HttpHeaders clientCapabilityHeaders() override { return {}; }
    std::optional<Json> selectContract(const QString&, int, quint64) override { return std::nullopt; }
    std::optional<Json> selectMutation(const QString&, const QString&) override { return std::nullopt; }
    Json validateResponse(const QString&, bool, int, const QString&) override
    {
        return Json { { "decision", "reject" }, { "reason_code", "provider_v3_response_validator_unavailable" } };
    }
    QCoro::Task<void> ensureResponseValidator() override
    {
        throw ProviderV3ContractIncompatibility(QStringLiteral("provider_v3_response_validator_unavailable"));
        co_return;
    }
};

} // namespace

ProviderCoreAccess& ProviderCoreAccess::production()
{
    static NoCoreBindings core;
    return core;
}
