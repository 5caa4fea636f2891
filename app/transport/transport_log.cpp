#include "app/transport/transport_log.h"

#include <QDebug>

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
        qDebug().noquote() << line;
}

TransportLog::Sink TransportLog::setSink(Sink sink)
{
    return std::exchange(currentSink(), std::move(sink));
}
