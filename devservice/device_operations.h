#pragma once

// The query operations "device.register", "device.heartbeat", "device.list" and
// "device.remove" over the service state's device book. Each needs a signed-in session; the
// session's account owns the device.

#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

namespace devservice {

class DeviceOperations {
public:
    static void install(OperationRegistry& registry, const SessionRegistry& sessions);
};

} // namespace devservice
