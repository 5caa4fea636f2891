#pragma once

#include <QString>

#include <optional>

// The device identifier the device manager holds right now (none before it has loaded one).
// The identity layer implements production() over its device identifier store.
class DeviceIdAccess {
public:
    virtual ~DeviceIdAccess() = default;
    static DeviceIdAccess& production();

    virtual std::optional<QString> deviceId() const = 0;
};
