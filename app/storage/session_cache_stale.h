#pragma once

// A token that is not the session cache's current generation: what a session's request or
// write was made for has ended. One class for the whole library: two classes of this name
// would share one constructor and one vtable at link time, whatever their sizes.

#include "app/runtime/app_error.h"

class SessionCacheStale : public AppError {
public:
    SessionCacheStale()
        : AppError(
            QStringLiteral("session_cache_stale"), QStringLiteral("Authenticated response discarded because the user session changed."))
    {
    }
};
