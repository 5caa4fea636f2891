#pragma once

// The device manager's own outcomes that reach the user. Results carry the note; the screens
// word it, and message() keeps an English diagnostic for the logs.

#include <QString>

enum class DeviceNote {
    emptyUser, // a registration for a blank user identifier
    registrationCancelled, // the session changed before the registration was sent
    registrationDropped, // the session changed after the service answered
    deviceLimitDropped, // the session changed after a device-limit answer
    noSessionUser, // no user is bound to the session
    registrationFailed, // a registration failed without the service's own message
    heartbeatFailed, // a heartbeat failed without a verified answer
    listDropped, // the session changed while the device list was fetched
    listFailed, // the device list could not be fetched
    removalDropped, // the session changed while a device was removed
};

inline QString deviceNoteDiagnostic(DeviceNote note)
{
    switch (note) {
    case DeviceNote::emptyUser:
        return QStringLiteral("user identifier is empty");
    case DeviceNote::registrationCancelled:
        return QStringLiteral("session changed; device registration cancelled");
    case DeviceNote::registrationDropped:
        return QStringLiteral("session changed; device registration result dropped");
    case DeviceNote::deviceLimitDropped:
        return QStringLiteral("session changed; device limit result dropped");
    case DeviceNote::noSessionUser:
        return QStringLiteral("no user identifier in the current session");
    case DeviceNote::registrationFailed:
        return QStringLiteral("network error");
    case DeviceNote::heartbeatFailed:
        return QStringLiteral("heartbeat failed");
    case DeviceNote::listDropped:
        return QStringLiteral("session changed; device list result dropped");
    case DeviceNote::listFailed:
        return QStringLiteral("failed to get the device list");
    case DeviceNote::removalDropped:
        return QStringLiteral("session changed; device removal result dropped");
    }
    return QStringLiteral("device operation failed");
}
