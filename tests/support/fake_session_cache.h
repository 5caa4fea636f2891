#pragma once

// The session cache's generation, user record and capability flags, set by tests.

#include "app/api/session_cache_access.h"

#include <QMap>

class FakeSessionCache final : public SessionCacheAccess {
public:
    qint64 generation() const override { return currentGeneration; }
    bool putUserInfo(const Json& user, qint64 generation) override
    {
        if (generation != currentGeneration)
            return false;
        userInfo = user;
        ++userInfoStores;
        return true;
    }
    bool capFlag(const QString& name) const override { return caps.value(name, false); }

    // A logout or login: the next generation.
    void invalidate() { ++currentGeneration; }

    qint64 currentGeneration = 1;
    std::optional<Json> userInfo;
    int userInfoStores = 0;
    QMap<QString, bool> caps;
};
