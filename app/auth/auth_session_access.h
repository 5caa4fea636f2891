#pragma once

// What sign-in, sign-out and the authentication gate use of the session cache: its
// generation and invalidation, and the user, user identifier and capability slots guarded by
// it. The process-wide implementation forwards to SessionCache; tests use a fake.
// Main thread.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

class AuthSessionAccess {
public:
    virtual ~AuthSessionAccess() = default;
    static AuthSessionAccess& production();

    virtual qint64 generation() const = 0;
    // Clears every slot and answers the new generation.
    virtual qint64 invalidate() = 0;
    // Each store is refused (false) when generation is no longer current.
    virtual bool putUserInfo(const Json& user, qint64 generation) = 0;
    virtual bool putUserId(const QString& id, qint64 generation) = 0;
    virtual bool putCaps(const Json& caps, qint64 generation) = 0;
    virtual std::optional<Json> userInfo() = 0;
    virtual std::optional<QString> userId() const = 0;
};
