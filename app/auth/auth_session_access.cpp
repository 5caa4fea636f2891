/*
 * Passes the account code's session reads and writes straight to the SessionCache singleton and
 * keeps no copy of its own. The generation a caller gives is handed on with each store, and the
 * cache's answer comes back unchanged, so a false result has to be handled by the caller.
 */
#include "app/auth/auth_session_access.h"

#include "app/storage/session_cache.h"

namespace {

class ProductionSessionAccess final : public AuthSessionAccess {
public:
    qint64 generation() const override { return SessionCache::instance().generation(); }
    qint64 invalidate() override { return SessionCache::instance().invalidate(); }
    bool putUserInfo(const Json& user, qint64 generation) override
    {
        return SessionCache::instance().putUserInfo(user, static_cast<int>(generation));
    }
    bool putUserId(const QString& id, qint64 generation) override
    {
        return SessionCache::instance().putUserId(id, static_cast<int>(generation));
    }
    bool putCaps(const Json& caps, qint64 generation) override
    {
        return SessionCache::instance().putCaps(caps, static_cast<int>(generation));
    }
    std::optional<Json> userInfo() override
    {
        // The shared pointer keeps the user object alive while it is copied. The caller gets its
        // own copy, so editing it does not alter the cached one.
        const std::shared_ptr<const Json> user = SessionCache::instance().userInfo();
        if (!user)
            return std::nullopt;
        return *user;
    }
    std::optional<QString> userId() const override { return SessionCache::instance().userId(); }
};

} // namespace

AuthSessionAccess& AuthSessionAccess::production()
{
    static ProductionSessionAccess access;
    return access;
}
