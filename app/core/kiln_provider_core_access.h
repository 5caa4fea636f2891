#pragma once

// The service API client's view of the native core bindings (ProviderCoreAccess): every call
// forwarded to the bindings, which must outlive this object. ProviderCoreAccess::production()
// is the one over the process's bindings.

#include "app/api/provider_core_access.h"

class KilnFfiBindings;

class KilnProviderCoreAccess final : public ProviderCoreAccess {
public:
    explicit KilnProviderCoreAccess(KilnFfiBindings& bindings)
        : m_bindings(bindings)
    {
    }

    QCoro::Task<bool> initialize() override;
    bool isInitialized() const override;
    std::optional<QString> libraryPath() const override;
    bool hasExport(const QString& name) const override;
    HttpHeaders clientCapabilityHeaders() override;
    std::optional<Json> selectContract(const QString& contractJson, quint64 nowUnix) override;
    std::optional<Json> selectMutation(const QString& action, const QString& manifestJson) override;
    Json validateResponse(const QString& operation, bool fallbackAllowed, int status, const QString& replyText) override;
    QCoro::Task<void> ensureResponseValidator() override;

private:
    KilnFfiBindings& m_bindings;
};
