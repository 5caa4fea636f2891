/*
 * Builds the two kinds of device list result: one read from a reply, the other made from a note
 * when no list could be had. Reading is all or nothing, since a malformed member, or a malformed
 * device inside the page, throws.
 */
#include "app/identity/device_list_result.h"

#include "app/identity/identity_errors.h"
#include "app/identity/identity_json.h"

#include <algorithm>

DeviceListResult DeviceListResult::fromJson(const Json& reply)
{
    if (!reply.is_object())
        throw IdentityFormatError(QStringLiteral("device list reply is not an object"));
    DeviceListResult result;
    result.success = true;
    result.maxDevices = 3;
    if (const Json* max = IdentityJson::present(reply, "max_devices")) {
        if (!max->is_number())
            throw IdentityFormatError(QStringLiteral("device list max_devices malformed"));
        result.maxDevices = IdentityJson::truncatedInteger(*max);
    }
    // Only the type is checked; the number itself is not kept in the result.
    if (const Json* current = IdentityJson::present(reply, "current_devices"); current && !current->is_number())
        throw IdentityFormatError(QStringLiteral("device list current_devices malformed"));
    if (const Json* unlimited = IdentityJson::present(reply, "unlimited")) {
        if (!unlimited->is_boolean())
            throw IdentityFormatError(QStringLiteral("device list unlimited malformed"));
        result.unlimited = unlimited->get<bool>();
    }
    if (const Json* devices = IdentityJson::present(reply, "devices")) {
        if (!devices->is_array())
            throw IdentityFormatError(QStringLiteral("device list devices malformed"));
        // With 1200 entries listed, 1000 are read. The remaining 200 are not parsed, so a
        // malformed one among them does not fail the reply.
        const size_t count = std::min(devices->size(), size_t(kPageSize));
        result.devices.reserve(qsizetype(count));
        for (size_t i = 0; i < count; ++i)
            result.devices.append(DeviceInfo::fromJson((*devices)[i]));
    }
    return result;
}

DeviceListResult DeviceListResult::failure(DeviceNote note)
{
    DeviceListResult result;
    result.success = false;
    result.maxDevices = -1;
    result.error = deviceNoteDiagnostic(note);
    result.note = note;
    return result;
}
