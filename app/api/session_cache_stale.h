#pragma once

#include "app/runtime/app_error.h"

#include <string>

// The session generation a request was made for is no longer current.
class SessionCacheStale : public AppError {
public:
    SessionCacheStale()
        : AppError(
            QStringLiteral("session_cache_stale"), QStringLiteral("Authenticated response discarded because the user session changed."))
        , m_text(message().toStdString())
    {
    }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};
