#include "app/api/session_cache_access.h"

#include "app/storage/session_cache.h"

#include <limits>

namespace {

class SessionCacheForward final : public SessionCacheAccess {
public:
    explicit SessionCacheForward(SessionCache& cache)
        : m_cache(cache)
    {
    }

    qint64 generation() const override { return m_cache.generation(); }
    bool putUserInfo(const Json& user, qint64 generation) override
    {
        // The cache counts its generations in an int; a wider token was never one of them.
        if (generation < std::numeric_limits<int>::min() || generation > std::numeric_limits<int>::max())
            return false;
        return m_cache.putUserInfo(user, int(generation));
    }
    bool capFlag(const QString& name) const override { return m_cache.capFlag(name); }

private:
    SessionCache& m_cache;
};

} // namespace

SessionCacheAccess& SessionCacheAccess::production()
{
    static SessionCacheForward cache(SessionCache::instance());
    return cache;
}
