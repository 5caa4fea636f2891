#include "app/api/device_id_access.h"

namespace {

// Stands in until the device manager is part of the build: it holds no identifier yet.
class NoDeviceManager final : public DeviceIdAccess {
public:
    std::optional<QString> deviceId() const override { return std::nullopt; }
};

} // namespace

DeviceIdAccess& DeviceIdAccess::production()
{
    static NoDeviceManager devices;
    return devices;
}
