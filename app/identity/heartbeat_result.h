#pragma once

// What one heartbeat did: whether the device is still valid, when the next one is due,
// whether the service kicked the device or no longer knows it, and the subscription version
// the service reported.

#include "app/identity/device_note.h"
#include "app/runtime/json.h"

#include <QString>

#include <optional>

struct HeartbeatResult {
    bool isValid = false;
    qint64 nextHeartbeat = 0; // seconds
    bool kicked = false;
    bool notFound = false;
    std::optional<QString> message; // the service's message, or the note's diagnostic
    std::optional<DeviceNote> note;
    std::optional<QString> subscriptionVersion;

    // A successful reply: "is_valid" (a bool, true when absent), "next_heartbeat" (an integer,
    // 300 when absent), "subscription_version" (a text or none). A member of the wrong type
    // throws IdentityFormatError (the heartbeat then counts as failed).
    static HeartbeatResult fromJson(const Json& reply);

    static HeartbeatResult of(bool isValid, qint64 nextHeartbeat, std::optional<QString> message = std::nullopt)
    {
        HeartbeatResult r;
        r.isValid = isValid;
        r.nextHeartbeat = nextHeartbeat;
        r.message = std::move(message);
        return r;
    }
    static HeartbeatResult of(bool isValid, qint64 nextHeartbeat, DeviceNote note)
    {
        HeartbeatResult r = of(isValid, nextHeartbeat, deviceNoteDiagnostic(note));
        r.note = note;
        return r;
    }
};
