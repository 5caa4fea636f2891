#pragma once

// How this machine empties its resolver's cache, when it can.
//
// Threads: main thread.

#include <QString>
#include <QStringList>

#include <optional>

struct DnsFlushCommand {
    QString program;
    QStringList arguments;
};

class DnsCacheControl {
public:
    virtual ~DnsCacheControl() = default;

    // The program that flushes the system resolver's cache, or none when the machine runs no
    // resolver cache this client knows how to flush. Asked anew on every call.
    virtual std::optional<DnsFlushCommand> flushCommand() = 0;

    static DnsCacheControl& system();
};
