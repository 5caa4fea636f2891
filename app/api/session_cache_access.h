#pragma once

// What the service API client uses of the session cache: the generation that identifies the
// signed-in session, the user record it keeps and the account's capability flags.
// Main thread.

#include "app/runtime/json.h"

#include <QString>

class SessionCacheAccess {
public:
    virtual ~SessionCacheAccess() = default;
    static SessionCacheAccess& production();

    virtual qint64 generation() const = 0;
    // Stores the user object when generation is still current; false (nothing stored) otherwise.
    virtual bool putUserInfo(const Json& user, qint64 generation) = 0;
    // The named flag of the cached capability object; false without one.
    virtual bool capFlag(const QString& name) const = 0;
};
