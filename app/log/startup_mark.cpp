#include "app/log/startup_mark.h"

#include "app/startup/startup_tracer.h"

void startupMark(const QString& phase, const QString& detail)
{
    StartupTracer::instance().mark(phase, detail);
}
