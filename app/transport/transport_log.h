#pragma once

#include <QString>

#include <functional>

// Log lines of the transport ("[TetherClient] ...", "[ConnectionPool] ...").
// Until the application log is wired in they go to qDebug; start-up and tests replace
// the sink. Main thread only.
class TransportLog {
public:
    using Sink = std::function<void(const QString& line)>;

    static void write(const QString& line);
    // Replaces the sink (an empty one restores qDebug) and returns the previous one.
    static Sink setSink(Sink sink);
};
