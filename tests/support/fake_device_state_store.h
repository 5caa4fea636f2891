#pragma once

#include "app/identity/device_state_store.h"

#include <QList>
#include <QMap>

#include <stdexcept>

// The device manager's secure names in memory; every write and removal is recorded
// ("write user_id=u-1", "remove device_registered_at").
class FakeDeviceStateStore : public DeviceStateStore {
public:
    QMap<QString, QString> values;
    QStringList log;
    bool failWrites = false;

    QCoro::Task<void> write(QString name, QString value) override
    {
        log.append(QStringLiteral("write ") + name + QLatin1Char('=') + value);
        if (failWrites)
            throw std::runtime_error("store write failed");
        values.insert(name, value);
        co_return;
    }

    QCoro::Task<void> remove(QString name) override
    {
        log.append(QStringLiteral("remove ") + name);
        values.remove(name);
        co_return;
    }
};
