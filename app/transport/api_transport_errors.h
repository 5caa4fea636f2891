#pragma once

// The errors of requests through the core's API transport.

#include "app/transport/socket_error.h"

#include <string>

// The request may have reached the service and its outcome cannot be known. Never retried, and
// never followed by an HTTPS attempt, so a request is not sent twice.
class ApiRealityRequestUncertain : public AppError {
public:
    ApiRealityRequestUncertain()
        : AppError(QStringLiteral("api_reality_request_uncertain"), QStringLiteral("ApiRealityRequestUncertain"))
    {
    }
    const char* what() const noexcept override { return "ApiRealityRequestUncertain"; }
};

// The signed document covers the request, the core path failed and the document forbids
// plain HTTPS.
class ApiTransportUnavailableException : public SocketError {
public:
    ApiTransportUnavailableException()
        : SocketError(QStringLiteral("REALITY API unavailable; HTTPS fallback disabled"))
    {
    }
};
