/*
 * Writes one start-up mark, leaving out the separator when the detail is empty.
 */
#include "app/diagnostics/startup_mark.h"

#include "app/diagnostics/secure_logger.h"

void startupMark(const QString& phase, const QString& detail)
{
    appLog(QStringLiteral("[Startup] ") + phase + (detail.isEmpty() ? QString() : QStringLiteral(" | ") + detail));
}
