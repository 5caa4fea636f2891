#include "app/api/session_cache_access.h"

namespace {

// Stands in until the session cache is part of the build: no session has begun, so the
// generation stays 0 and nothing is cached.
class NoSessionCache final : public SessionCacheAccess {
public:
    qint64 generation() const override { return 0; }
    bool putUserInfo(const Json&, qint64) override { return false; }
    bool capFlag(const QString&) const override { return false; }
};

} // namespace

SessionCacheAccess& SessionCacheAccess::production()
{
    static NoSessionCache cache;
    return cache;
}
