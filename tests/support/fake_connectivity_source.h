#pragma once

#include "app/platform/connectivity_source.h"
#include "app/runtime/app_error.h"

// The connection kinds a test sets, or a platform that cannot tell.
class FakeConnectivitySource final : public ConnectivitySource {
public:
    QStringList kinds { QStringLiteral("ethernet") };
    bool unavailable = false;
    int reads = 0;

    QStringList activeConnectionKinds() override
    {
        ++reads;
        if (unavailable)
            throw AppError(QStringLiteral("connectivity_unavailable"), QStringLiteral("no connectivity service"));
        return kinds;
    }
};
