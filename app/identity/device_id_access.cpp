#include "app/api/device_id_access.h"

#include "app/identity/device_id_store.h"

namespace {

// The identifier the process's device identifier store loaded at start.
class ProcessDeviceIds final : public DeviceIdAccess {
public:
    std::optional<QString> deviceId() const override { return DeviceIdStore::instance().current(); }
};

} // namespace

DeviceIdAccess& DeviceIdAccess::production()
{
    static ProcessDeviceIds devices;
    return devices;
}
