#include "app/connection/connect_trace_id.h"

#include "app/identity/device_id_rules.h"

QString newConnectTraceId()
{
    return QStringLiteral("quillon-") + DeviceIdRules::randomUuid();
}
