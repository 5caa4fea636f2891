/*
 * Reads the tenant's feature switches from JSON over the struct's initial values and writes them
 * all back. The switches and the device limit go through the typed reader, while the latency
 * multiplier and the site key are picked up as raw members and converted here, so a different JSON
 * type is tolerated for them.
 */
#include "app/api/airport_features.h"

#include "app/api/config_json_reader.h"

#include <cmath>

namespace {

// The result is finite and above 0: 2 gives 2.0 and " 1.5 " gives 1.5, while "1,5", 0, -2, true
// and an absent member give 1.0.
double lenientMultiplier(const Json* v)
{
    double value = 1.0;
    if (!v)
        return value;
    if (v->is_number()) {
        value = v->get<double>();
    } else if (v->is_string()) {
        bool ok = false;
        value = toQString(v->get<std::string>()).trimmed().toDouble(&ok);
        if (!ok)
            return 1.0;
    } else {
        return 1.0;
    }
    // A text such as "inf" or "nan" converts successfully, so the range is tested after the
    // conversion.
    return std::isfinite(value) && value > 0 ? value : 1.0;
}

} // namespace

AirportFeatures AirportFeatures::fromJson(const Json* object)
{
    const ConfigJsonReader r(object, QStringLiteral("features"));
    AirportFeatures f;
    f.enableRegister = r.boolean("enable_register", f.enableRegister);
    f.enablePayment = r.boolean("enable_payment", f.enablePayment);
    f.enableInvite = r.boolean("enable_invite", f.enableInvite);
    f.maxDevices = r.integer("max_devices", f.maxDevices);
    f.latencyMultiplier = lenientMultiplier(r.member("latency_multiplier"));
    f.enableCheckin = r.boolean("enable_checkin", f.enableCheckin);
    f.enableTransfer = r.boolean("enable_transfer", f.enableTransfer);
    f.emailVerify = r.boolean("email_verify", f.emailVerify);
    f.recaptchaEnable = r.boolean("recaptcha_enable", f.recaptchaEnable);
    if (const Json* key = r.member("recaptcha_site_key"))
        f.recaptchaSiteKey = key->is_string() ? toQString(key->get<std::string>()) : compactJsonText(*key);
    f.csEnabled = r.boolean("cs_enabled", f.csEnabled);
    return f;
}

Json AirportFeatures::toJson() const
{
    Json j = Json::object();
    j["enable_register"] = enableRegister;
    j["enable_payment"] = enablePayment;
    j["enable_invite"] = enableInvite;
    j["max_devices"] = maxDevices;
    j["latency_multiplier"] = latencyMultiplier;
    j["enable_checkin"] = enableCheckin;
    j["enable_transfer"] = enableTransfer;
    j["email_verify"] = emailVerify;
    j["recaptcha_enable"] = recaptchaEnable;
    j["recaptcha_site_key"] = recaptchaSiteKey.toStdString();
    j["cs_enabled"] = csEnabled;
    return j;
}
