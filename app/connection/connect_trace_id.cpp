#include "app/connection/connect_trace_id.h"

#include "app/identity/device_id_rules.h"

QString newConnectTraceId()
{
    return QStringLiteral("quillon-") + DeviceIdRules::randomUuid();
}

QString appendTraceIdLine(const QString& message, const QString& traceId, bool chinese)
{
    // cjk-ok: the trace label in every Chinese locale, as the trace-line pattern reads it
    return message + QLatin1Char('\n') + (chinese ? QStringLiteral("关联ID") : QStringLiteral("Trace ID")) + QStringLiteral(": ") + traceId;
}
