#include "app/auth/auth_form_features.h"

#include "app/api/airport_service.h"

std::optional<AuthFormFeatures> AuthFormFeatures::current()
{
    const std::optional<AirportConfig>& config = AirportService::instance().config();
    if (!config)
        return std::nullopt;
    AuthFormFeatures out;
    out.enableRegister = config->features.enableRegister;
    out.enableInvite = config->features.enableInvite;
    out.emailVerify = config->features.emailVerify;
    out.recaptchaEnable = config->features.recaptchaEnable;
    out.recaptchaSiteKey = config->features.recaptchaSiteKey;
    out.appName = config->branding.appName.isEmpty() ? QStringLiteral("App") : config->branding.appName;
    return out;
}
