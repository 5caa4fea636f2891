#pragma once

// The scope an authenticated request was made in: the tenant and the session generation at
// its start. Each checkpoint of a request compares them with the current ones; ensure() raises
// when either moved, and the request is dropped. The API client's RequestScope is one.
//
// Threads: main thread.

#include <QString>

class RequestScopeCheck {
public:
    virtual ~RequestScopeCheck() = default;

    virtual QString airportId() const = 0;
    virtual qint64 sessionGeneration() const = 0;
    virtual void ensure(const QString& tenantId, qint64 sessionGeneration) const = 0;
};
