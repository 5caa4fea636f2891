#pragma once

#include "app/identity/device_note.h"

#include <QString>

#include <optional>

// The outcome of removing a device from the account.
struct DeviceRemoveResult {
    bool success = false;
    std::optional<QString> message; // the service's message, or the note's diagnostic
    std::optional<DeviceNote> note;

    static DeviceRemoveResult failure(DeviceNote note) { return { false, deviceNoteDiagnostic(note), note }; }
};
