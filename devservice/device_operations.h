#pragma once

// The account's devices as the query operations see them: "device.register" (a client
// mutation: the record under the body's device id), "device.heartbeat" (a check that
// answers the next interval) and "device.list". Kept per account, in memory.

#include <map>
#include <memory>
#include <mutex>

#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

namespace devservice {

class DeviceOperations {
public:
    static constexpr int kDeviceLimit = 3;
    static void install(OperationRegistry& registry, const SessionRegistry& sessions);
};

} // namespace devservice
