#pragma once

// The device operations of the service API as the device manager sends them. Each answers
// the reply's data object, or throws DeviceServiceError for a refusal the service stated or
// a failed request; other errors pass through unchanged.
//
// Threads: main thread.

#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <functional>

class DeviceQueries {
public:
    // Runs with the reply's data once the service accepted a journalled mutation, before the
    // journal entry goes; an error it throws fails the call.
    using Accepted = std::function<QCoro::Task<void>(Json data)>;

    virtual ~DeviceQueries() = default;

    virtual QCoro::Task<Json> registerDevice(Json params, Accepted accepted) = 0; // "device.register"
    virtual QCoro::Task<Json> heartbeat(Json params) = 0; // "device.heartbeat"
    virtual QCoro::Task<Json> listDevices(Json params) = 0; // "device.list"
    virtual QCoro::Task<Json> removeDevice(Json params, Accepted accepted) = 0; // "device.remove"
};
