/*
 * Checks the shape of a registration reply and builds the success and failure results. fromReply
 * reads the members only to check them and throws at the first malformed one. The failure builders
 * end in the overload that takes a message; the one taking a note adds it afterwards.
 */
#include "app/identity/device_register_result.h"

#include "app/identity/device_info.h"
#include "app/identity/identity_errors.h"
#include "app/identity/identity_json.h"

QString deviceRegisterErrorName(DeviceRegisterError error)
{
    switch (error) {
    case DeviceRegisterError::invalidDevice:
        return QStringLiteral("invalidDevice");
    case DeviceRegisterError::limitExceeded:
        return QStringLiteral("limitExceeded");
    case DeviceRegisterError::networkError:
        return QStringLiteral("networkError");
    case DeviceRegisterError::unknown:
        return QStringLiteral("unknown");
    }
    // With no default in the switch, a compiler can warn about an unhandled new member; a value
    // outside the enum ends up here.
    return QStringLiteral("unknown");
}

DeviceRegisterResult DeviceRegisterResult::fromReply(const Json& reply)
{
    const auto malformed = [](const char* key) {
        return IdentityFormatError(QStringLiteral("device register reply member %1 malformed").arg(QLatin1String(key)));
    };
    if (!reply.is_object())
        throw IdentityFormatError(QStringLiteral("device register reply is not an object"));
    if (const Json* id = IdentityJson::present(reply, "device_id"); id && !id->is_string())
        throw malformed("device_id");
    // Only the type is checked, so current_devices 7 with max_devices 5 still passes.
    for (const char* key : { "registered_at", "max_devices", "current_devices" }) {
        if (const Json* v = IdentityJson::present(reply, key); v && !v->is_number())
            throw malformed(key);
    }
    if (const Json* v = IdentityJson::present(reply, "unlimited"); v && !v->is_boolean())
        throw malformed("unlimited");
    if (const Json* devices = IdentityJson::present(reply, "devices")) {
        if (!devices->is_array())
            throw malformed("devices");
        // The parsed device is discarded; the call matters for the error a malformed entry throws.
        // An empty list passes.
        for (const Json& device : *devices)
            DeviceInfo::fromJson(device);
    }
    DeviceRegisterResult result;
    result.success = true;
    return result;
}

DeviceRegisterResult DeviceRegisterResult::failure(DeviceNote note)
{
    // The error is unknown whatever the note, so callers tell these cases apart by the note.
    return failed(DeviceRegisterError::unknown, note);
}

DeviceRegisterResult DeviceRegisterResult::failed(DeviceRegisterError error, DeviceNote note)
{
    // The text overload starts a fresh result, so the note has to be set after it returns.
    DeviceRegisterResult result = failed(error, deviceNoteDiagnostic(note));
    result.note = note;
    return result;
}

DeviceRegisterResult DeviceRegisterResult::failed(DeviceRegisterError error, const QString& message)
{
    DeviceRegisterResult result;
    result.success = false;
    result.error = error;
    result.message = message;
    return result;
}
