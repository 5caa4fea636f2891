#pragma once

// The query operations "device.register", "device.heartbeat", "device.list" and
// "device.remove" over the service state's device book.

#include "devservice/operation_registry.h"

namespace devservice {

void addDeviceOperations(OperationRegistry& registry);

} // namespace devservice
