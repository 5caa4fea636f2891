#include "app/connection/connect_trace_id.h"

#include "app/identity/device_id_rules.h"

QString newConnectTraceId()
{
    return QStringLiteral("quillon-") + DeviceIdRules::randomUuid();
}

QString appendTraceIdLine(const QString& message, const QString& traceId, bool chinese)
{
    return message + QLatin1Char('\n') + (chinese ? QStringLiteral("关联ID") : QStringLiteral("Trace ID")) + QStringLiteral(": ") + traceId;
}
