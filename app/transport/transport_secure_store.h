#pragma once

// What transport keeps in and reads from secure storage: the device identifier its requests
// carry and the signed transport document it caches. The API client's SecureStorageAccess is
// one.
//
// Threads: main thread. Every call resumes on the main thread.

#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <optional>

class TransportSecureStore {
public:
    virtual ~TransportSecureStore() = default;

    // Completes once the store can be used; fails when it cannot.
    virtual QCoro::Task<void> ready() = 0;
    virtual QCoro::Task<std::optional<QString>> read(QString name) = 0;
    // None when absent, unreadable, not JSON or not an object.
    virtual QCoro::Task<std::optional<Json>> readJson(QString name) = 0;
    virtual QCoro::Task<void> writeJson(QString name, Json object) = 0;
};
