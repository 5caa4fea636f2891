#pragma once

// One session cache for the sign-in code and the API client at once: its generation, user,
// user identifier and capabilities, set and read by tests.

#include "app/api/session_cache_access.h"
#include "app/auth/auth_session_access.h"

class FakeAuthSessions final : public AuthSessionAccess, public SessionCacheAccess {
public:
    qint64 generation() const override { return currentGeneration; }
    qint64 invalidate() override
    {
        ++invalidations;
        user.reset();
        id.reset();
        caps.reset();
        return ++currentGeneration;
    }
    bool putUserInfo(const Json& value, qint64 generation) override
    {
        if (generation != currentGeneration)
            return false;
        user = value;
        return true;
    }
    bool putUserId(const QString& value, qint64 generation) override
    {
        if (generation != currentGeneration)
            return false;
        id = value;
        return true;
    }
    bool putCaps(const Json& value, qint64 generation) override
    {
        if (generation != currentGeneration)
            return false;
        caps = value;
        return true;
    }
    std::optional<Json> userInfo() override { return user; }
    std::optional<QString> userId() const override { return id; }
    bool capFlag(const QString& name) const override
    {
        return caps && caps->contains(name.toStdString()) && caps->at(name.toStdString()) == true;
    }

    qint64 currentGeneration = 1;
    int invalidations = 0;
    std::optional<Json> user;
    std::optional<QString> id;
    std::optional<Json> caps;
};
