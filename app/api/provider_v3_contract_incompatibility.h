#pragma once

// Generation 3 of the service API cannot be used for a request; reasonCode says why
// ("provider_v3_response_validator_unavailable", "provider_v3_response_too_large", ...).

#include "app/runtime/app_error.h"

class ProviderV3ContractIncompatibility : public AppError {
public:
    explicit ProviderV3ContractIncompatibility(const QString& reasonCode)
        : AppError(reasonCode, QStringLiteral("provider v3 contract incompatible: ") + reasonCode)
    {
    }
    const QString& reasonCode() const { return code(); }
};
