#pragma once

#include <QString>

// "quillon-" and a fresh version-4 UUID: one per connect attempt of the tunnel service.
QString newConnectTraceId();

// message, "\n", "关联ID" (chinese) or "Trace ID", ": " and the trace id: how a failure text
// shown to the user carries its trace identifier.
QString appendTraceIdLine(const QString& message, const QString& traceId, bool chinese);
