/*
 * Turns one device entry of a reply into a DeviceInfo and back. The two member helpers return none
 * for a member that is not there and throw through malformed on a wrong type, so fromJson stops at
 * the first bad member and yields no half-read device.
 */
#include "app/identity/device_info.h"

#include "app/identity/identity_errors.h"
#include "app/identity/identity_json.h"

namespace {

// The message names the member but not its value. Being noreturn, it lets the helpers read the
// value straight after the type check.
[[noreturn]] void malformed(const char* key)
{
    throw IdentityFormatError(QStringLiteral("device member %1 malformed").arg(QLatin1String(key)));
}

std::optional<QString> textMember(const Json& json, const char* key)
{
    const Json* value = IdentityJson::present(json, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        malformed(key);
    return toQString(value->get<std::string>());
}

std::optional<bool> boolMember(const Json& json, const char* key)
{
    const Json* value = IdentityJson::present(json, key);
    if (!value)
        return std::nullopt;
    if (!value->is_boolean())
        malformed(key);
    return value->get<bool>();
}

} // namespace

DeviceInfo DeviceInfo::fromJson(const Json& json)
{
    if (!json.is_object())
        throw IdentityFormatError(QStringLiteral("device is not an object"));
    DeviceInfo info;
    info.deviceId = textMember(json, "device_id").value_or(QString());
    // Assigned only when present, so the struct's own default survives; an empty text that is
    // present still replaces it.
    if (auto name = textMember(json, "device_name"))
        info.deviceName = *name;
    if (auto type = textMember(json, "device_type"))
        info.deviceType = *type;
    if (const Json* last = IdentityJson::present(json, "last_active")) {
        if (!last->is_number())
            malformed("last_active");
        info.lastActive = IdentityJson::truncatedInteger(*last);
    }
    info.isCurrent = boolMember(json, "is_current").value_or(false);
    info.isOnline = boolMember(json, "is_online").value_or(false);
    info.clientVersion = textMember(json, "client_version");
    return info;
}

Json DeviceInfo::toJson() const
{
    Json out = Json::object();
    // The global qualifier is needed: inside this method the member toJson hides the free function
    // of the same name.
    out["device_id"] = ::toJson(deviceId);
    out["device_name"] = ::toJson(deviceName);
    out["device_type"] = ::toJson(deviceType);
    out["last_active"] = lastActive;
    out["is_current"] = isCurrent;
    out["is_online"] = isOnline;
    if (clientVersion)
        out["client_version"] = ::toJson(*clientVersion);
    return out;
}
