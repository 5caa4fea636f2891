#pragma once

// The outcome of a device registration.

#include "app/identity/device_note.h"
#include "app/runtime/json.h"

#include <QString>

#include <optional>

// The text form is "DeviceRegisterError." + the member name.
enum class DeviceRegisterError {
    invalidDevice, // the user identifier is empty
    limitExceeded, // the service answered with a verified device-limit error
    networkError, // any other failed registration
    unknown, // the session changed, or a re-registration found no user
};

QString deviceRegisterErrorName(DeviceRegisterError error);

struct DeviceRegisterResult {
    bool success = false;
    std::optional<DeviceRegisterError> error;
    std::optional<QString> message; // the service's message, or the note's diagnostic
    std::optional<DeviceNote> note; // set when the manager itself ended the registration

    // {success true} once the reply has its shape: where present and not null, "device_id" a
    // text, "registered_at", "max_devices" and "current_devices" numbers, "unlimited" a bool,
    // "devices" a list of devices. Throws IdentityFormatError otherwise; nothing is kept.
    static DeviceRegisterResult fromReply(const Json& reply);
    static DeviceRegisterResult failure(DeviceNote note);
    static DeviceRegisterResult failed(DeviceRegisterError error, DeviceNote note);
    // With the service's message.
    static DeviceRegisterResult failed(DeviceRegisterError error, const QString& message);
};
