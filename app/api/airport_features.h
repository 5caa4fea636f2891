#pragma once

#include "app/runtime/json.h"

#include <QString>

// The tenant's feature switches. Every key is always written.
struct AirportFeatures {
    bool enableRegister = true;
    bool enablePayment = true;
    bool enableInvite = true;
    qint64 maxDevices = 3;
    double latencyMultiplier = 1.0;
    bool enableCheckin = true;
    bool enableTransfer = false;
    bool emailVerify = false;
    bool recaptchaEnable = false;
    QString recaptchaSiteKey;
    bool csEnabled = false;

    // Throws ApiFormatError for a member of the wrong type. "latency_multiplier" is lenient (a
    // number or a numeric text, finite and above 0, else 1.0); "recaptcha_site_key" takes the
    // text form of any value.
    static AirportFeatures fromJson(const Json* object);
    Json toJson() const;
};
