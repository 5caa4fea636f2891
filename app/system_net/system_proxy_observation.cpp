#include "app/system_net/system_proxy_observation.h"

QString systemProxyObservationName(SystemProxyObservation observation)
{
    switch (observation) {
    case SystemProxyObservation::healthy:
        return QStringLiteral("healthy");
    case SystemProxyObservation::mismatch:
        return QStringLiteral("mismatch");
    case SystemProxyObservation::unknown:
        break;
    }
    return QStringLiteral("unknown");
}
