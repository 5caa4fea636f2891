/*
 * Picks one of the caller's localized messages for a failed request by looking for known fragments
 * in the lower-cased error text; an exception is first turned into text.
 */
#include "app/startup/friendly_network_error.h"

#include "app/runtime/app_error.h"

QString friendlyNetworkError(const QString& errorText, const NetworkErrorTexts& texts)
{
    const QString t = errorText.toLower();
    auto any = [&t](std::initializer_list<const char*> needles) {
        for (const char* n : needles)
            if (t.contains(QLatin1String(n)))
                return true;
        return false;
    };
    // The first matching group wins: "SocketException: connection timed out" also holds a network
    // fragment, yet reads as a time-out.
    if (any({ "timed out", "timeout" }))
        return texts.timeout;
    if (any({ "failed host lookup", "socketexception", "connection reset", "connection refused", "dns" }))
        return texts.network;
    if (any({ "formatexception", "unexpected character", "http 5" }))
        return texts.server;
    return texts.timeout;
}

QString friendlyNetworkError(const std::exception_ptr& error, const NetworkErrorTexts& texts)
{
    return friendlyNetworkError(describeException(error), texts);
}
