#include "app/log/startup_mark.h"

namespace {

StartupMarkSink& sink()
{
    static StartupMarkSink installed;
    return installed;
}

} // namespace

void startupMark(const QString& phase, const QString& detail)
{
    if (sink())
        sink()(phase, detail);
}

void installStartupMarkSink(StartupMarkSink markSink)
{
    sink() = std::move(markSink);
}
