#pragma once

// A WebSocket close code outside 1000 and 3000-4999, raised as an argument error named
// "closeCode". The start-up guard counts it as a transient network failure by that name,
// never by its text.

#include "app/runtime/app_error.h"

inline ArgumentError invalidCloseCodeError(int code)
{
    return ArgumentError(
        QStringLiteral("closeCode"), QStringLiteral("Invalid close code %1: must be 1000 or in the range 3000-4999").arg(code));
}

inline bool isInvalidCloseCode(const ArgumentError& error)
{
    return error.name() == QLatin1String("closeCode");
}
