#pragma once

#include "app/transport/tether_response.h"

#include <QByteArray>
#include <QUrl>

#include <optional>

// How a request changes when it follows a redirect.
struct RedirectDecision {
    QString method;
    std::optional<QByteArray> body;
    HttpHeaders headers;
};

class RedirectPolicy {
public:
    static bool sameOrigin(const QUrl& a, const QUrl& b);

    // None when the redirect must not be followed: a request body is never carried to
    // another origin (which includes https to http), so such a 3xx goes back to the caller.
    static std::optional<RedirectDecision> decide(int status, const QUrl& from, const QUrl& to, const QString& method,
        const std::optional<QByteArray>& body, const HttpHeaders& headers);
};
