#pragma once

// What the service API client uses of the session cache: the generation that identifies the
// signed-in session, the user record it keeps and the account's capability flags. The
// process-wide implementation forwards to the session cache; tests use a fake.
// Main thread.

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class SessionCache;

class SessionCacheAccess {
public:
    virtual ~SessionCacheAccess() = default;
    static SessionCacheAccess& production();
    // Forwards every call to cache, which must outlive the answer.
    static std::unique_ptr<SessionCacheAccess> forwardingTo(SessionCache& cache);

    virtual qint64 generation() const = 0;
    // Stores the user object when generation is still current; false (nothing stored) otherwise.
    virtual bool putUserInfo(const Json& user, qint64 generation) = 0;
    // The named flag of the cached capability object; false without one. Throws
    // SessionCacheTypeError for an entry that is not a boolean.
    virtual bool capFlag(const QString& name) const = 0;

    using Value = std::optional<Json>;
    // Runs after every earlier guarded run of the cache has ended: fails with
    // SessionCacheStale when generation is not current, before the read and after it; awaits
    // write(transform(old)); when that write fails, awaits write(old) and rethrows; when the
    // generation changed meanwhile, awaits write(old) and fails with SessionCacheStale. The
    // default runs the same steps for a cache that has no other guarded runs.
    virtual Future<void> guardedRun(qint64 generation, std::function<Future<Value>()> read, std::function<Value(const Value&)> transform,
        std::function<Future<void>(const Value&)> write);
};
