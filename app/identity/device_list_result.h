#pragma once

// The account's devices and its device limit, as the device list gives them.

#include "app/identity/device_info.h"
#include "app/identity/device_note.h"

#include <QList>

#include <optional>

struct DeviceListResult {
    // The one page the client asks for; a reply listing more is cut to it.
    static constexpr int kPageSize = 1000;

    bool success = false;
    qint64 maxDevices = -1;
    QList<DeviceInfo> devices;
    std::optional<QString> error; // the note's diagnostic
    std::optional<DeviceNote> note;
    std::optional<bool> unlimited;

    // A successful result of a "device.list" reply: "max_devices" truncated (3 when absent),
    // "current_devices" a number or absent, "devices" a list or absent, "unlimited" a bool or
    // absent. Throws IdentityFormatError for a reply of another shape.
    static DeviceListResult fromJson(const Json& reply);
    static DeviceListResult failure(DeviceNote note);
};
