#pragma once

#include "app/api/device_id_access.h"

// The device identifier the device manager would hold, set by tests.
class FakeDeviceIds final : public DeviceIdAccess {
public:
    std::optional<QString> deviceId() const override { return id; }
    std::optional<QString> id;
};
