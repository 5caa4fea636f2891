/*
 * Passes transport lines to one process-wide sink, or to the application log while that sink is
 * empty; setSink swaps it.
 */
#include "app/transport/transport_log.h"

#include "app/log/secure_logger.h"

namespace {
TransportLog::Sink& currentSink()
{
    static TransportLog::Sink sink;
    return sink;
}
} // namespace

void TransportLog::write(const QString& line)
{
    if (const auto& sink = currentSink())
        sink(line);
    else
        appLog(line);
}

TransportLog::Sink TransportLog::setSink(Sink sink)
{
    return std::exchange(currentSink(), std::move(sink));
}
