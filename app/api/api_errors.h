#pragma once

// The errors of the service API client.

#include "app/runtime/app_error.h"

#include <string>

// The generation-3 contract, route or reply was refused; reasonCode says why.
class ProviderV3ContractIncompatibility : public AppError {
public:
    explicit ProviderV3ContractIncompatibility(const QString& reasonCode)
        : AppError(QStringLiteral("provider_v3_contract_incompatibility"), reasonCode)
        , m_text(QStringLiteral("ProviderV3ContractIncompatibility(%1)").arg(reasonCode).toStdString())
    {
    }
    const QString& reasonCode() const noexcept { return message(); }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};
