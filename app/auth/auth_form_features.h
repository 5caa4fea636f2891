#pragma once

// What the sign-in form offers, read from the loaded service configuration at each use.

#include <QString>

#include <optional>

struct AuthFormFeatures {
    bool enableRegister = true;
    bool enableInvite = true;
    bool emailVerify = false;
    bool recaptchaEnable = false;
    QString recaptchaSiteKey;
    QString appName = QStringLiteral("velmora");

    // The features of the configuration AirportService holds; none before one is loaded.
    static std::optional<AuthFormFeatures> current();
};
