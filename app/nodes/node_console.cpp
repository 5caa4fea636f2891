/*
 * Holds one process-wide text sink and passes printed lines to it; printing and replacing take the
 * same plain mutex, so a sink must not call either function itself.
 */
#include "app/nodes/node_console.h"

#include <mutex>

namespace {

std::mutex &sinkLock()
{
    static std::mutex lock;
    return lock;
}

std::function<void(const QString &)> &sinkSlot()
{
    static std::function<void(const QString &)> sink;
    return sink;
}

} // namespace

void nodeConsolePrint(const QString &text)
{
    std::lock_guard guard(sinkLock());
    if (sinkSlot())
        sinkSlot()(text);
}

std::function<void(const QString &)> setNodeConsoleSink(std::function<void(const QString &)> sink)
{
    std::lock_guard guard(sinkLock());
    std::swap(sinkSlot(), sink);
    return sink;
}
