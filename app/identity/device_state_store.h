#pragma once

// The secure-storage names the device manager keeps: "user_id" and "device_registered_at".
//
// Threads: main thread.

#include <qcoro/qcorotask.h>

#include <QString>

class DeviceStateStore {
public:
    virtual ~DeviceStateStore() = default;

    virtual QCoro::Task<void> write(QString name, QString value) = 0;
    virtual QCoro::Task<void> remove(QString name) = 0;
};
