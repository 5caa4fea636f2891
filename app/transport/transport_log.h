#pragma once

#include <QString>

#include <functional>

// Log lines of the transport ("[TetherClient] ...", "[ConnectionPool] ...").
// They go to the application log; tests replace the sink. Main thread only.
class TransportLog {
public:
    using Sink = std::function<void(const QString& line)>;

    static void write(const QString& line);
    // Replaces the sink (an empty one restores the application log) and returns the previous one.
    static Sink setSink(Sink sink);
};
