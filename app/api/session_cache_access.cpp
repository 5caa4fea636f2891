/*
 * Gives the API client its view of a session cache, either by forwarding to a SessionCache or by
 * running the guarded read, transform and write steps right here. The forwarder narrows the 64-bit
 * generation to the int the cache works with, and answers a value outside that range as stale. The
 * fallback compares the generation before the read, after it and after the write, because the
 * session can change while it is suspended.
 */
#include "app/api/session_cache_access.h"

#include "app/storage/session_cache.h"
#include "app/storage/session_cache_stale.h"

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
    Future<void> guardedRun(qint64 generation, std::function<Future<Value>()> read, std::function<Value(const Value&)> transform,
        std::function<Future<void>(const Value&)> write) override
    {
        // Reported through the future, so the caller sees a failed result rather than a throw, and
        // neither read nor write runs.
        if (generation < std::numeric_limits<int>::min() || generation > std::numeric_limits<int>::max())
            return Future<void>::failed(std::make_exception_ptr(SessionCacheStale()));
        return m_cache.guardedRun<Value>(int(generation), std::move(read), std::move(transform), std::move(write));
    }

private:
    SessionCache& m_cache;
};

// The guarded steps for a cache without a queue of its own.
QCoro::Task<void> guardedSteps(const SessionCacheAccess* cache, qint64 generation, std::function<Future<SessionCacheAccess::Value>()> read,
    std::function<SessionCacheAccess::Value(const SessionCacheAccess::Value&)> transform,
    std::function<Future<void>(const SessionCacheAccess::Value&)> write)
{
    if (cache->generation() != generation)
        throw SessionCacheStale();
    // Every future is a local: g++ 12 destroys some temporaries of a co_await expression twice.
    const Future<SessionCacheAccess::Value> reading = read();
    const SessionCacheAccess::Value old = co_await reading;
    if (cache->generation() != generation)
        throw SessionCacheStale();
    std::exception_ptr failure;
    try {
        const SessionCacheAccess::Value next = transform(old);
        const Future<void> writing = write(next);
        co_await writing;
    } catch (...) {
        // A handler cannot co_await, so the exception is kept and old is written back after the
        // block. A throwing transform lands here too, although nothing was written yet.
        failure = std::current_exception();
    }
    const bool stale = cache->generation() != generation;
    if (failure || stale) {
        // If this write fails, its own exception reaches the caller instead of the kept one or
        // SessionCacheStale.
        const Future<void> restoring = write(old);
        co_await restoring;
    }
    // When the write failed and the session changed as well, the write's error wins.
    if (failure)
        std::rethrow_exception(failure);
    if (stale)
        throw SessionCacheStale();
}

} // namespace

Future<void> SessionCacheAccess::guardedRun(qint64 generation, std::function<Future<Value>()> read,
    std::function<Value(const Value&)> transform, std::function<Future<void>(const Value&)> write)
{
    return toFuture(guardedSteps(this, generation, std::move(read), std::move(transform), std::move(write)));
}

SessionCacheAccess& SessionCacheAccess::production()
{
    // Built on first use; it holds a reference to the cache, not a copy.
    static SessionCacheForward cache(SessionCache::instance());
    return cache;
}

std::unique_ptr<SessionCacheAccess> SessionCacheAccess::forwardingTo(SessionCache& cache)
{
    return std::make_unique<SessionCacheForward>(cache);
}
