#pragma once

// The texts the connection history viewer shows and copies for one entry: sizes, the date,
// the duration, the session log and the accessed destinations.
//
// Threads: pure functions.

#include "app/storage/connection_history_entry.h"

#include <QString>

class ConnectionHistoryTexts {
public:
    // "0 MB", "512 KB", "12.50 MB", "1.50 GB".
    static QString sizeText(double megabytes);
    // "2026-05-06 07:08", from the date as stored.
    static QString dateText(const ConnectionHistoryEntry& entry);
    // "59s", "2m 5s", "1h 2m 5s" (s at least 1).
    static QString durationText(qint64 seconds);
    // "<server>:<port, 0 when absent>".
    static QString serverText(const ConnectionHistoryEntry& entry);
    static QString sessionLogText(const ConnectionHistoryEntry& entry);
    // "[HH:mm:ss] <dest> -> <out>" per access with a destination, local time of "ts".
    static QString accessedDomainsText(const ConnectionHistoryEntry& entry);
    // The session log and, when there are any, the accessed domains below a separator.
    static QString fullText(const ConnectionHistoryEntry& entry);
};
