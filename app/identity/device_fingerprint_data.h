#pragma once

#include "app/runtime/json.h"

#include <QString>

#include <optional>

// The facts about this machine that a device registration sends.
struct DeviceFingerprintData {
    std::optional<QString> hardwareId;
    std::optional<QString> osVersion;
    QString timezone;
    QString language;
    std::optional<QString> screenResolution;
    bool isEmulator = false;
    bool isRooted = false;

    // In this order; the optional texts only when non-empty.
    Json toJson() const
    {
        Json out = Json::object();
        if (hardwareId && !hardwareId->isEmpty())
            out["device_hardware_id"] = ::toJson(*hardwareId);
        if (osVersion && !osVersion->isEmpty())
            out["device_os_version"] = ::toJson(*osVersion);
        out["device_timezone"] = ::toJson(timezone);
        out["device_language"] = ::toJson(language);
        if (screenResolution && !screenResolution->isEmpty())
            out["screen_resolution"] = ::toJson(*screenResolution);
        out["is_emulator"] = isEmulator;
        out["is_rooted"] = isRooted;
        return out;
    }
};
