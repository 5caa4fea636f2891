#pragma once

// Deletes the application's stale temporary files: "tarnwell_*.tmp" in the temporary
// directory, last modified more than 24 hours ago. Only this user's regular files are
// touched, never through a link, and never outside that folder.
//
// Threads: main thread; the folder is read and cleaned on a worker.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <QString>

#include <functional>

class TempFileCleaner {
public:
    static constexpr Duration kMaxAge = std::chrono::hours(24);

    explicit TempFileCleaner(std::function<QString()> directory = {}, Clock* clock = nullptr);
    static TempFileCleaner& instance();

    // Never fails; answers how many files went.
    Future<int> cleanupStale();

private:
    std::function<QString()> m_directory;
    // None: the process clock at each use (tests swap it).
    Clock* m_clockOverride;
    Clock& clock() const { return m_clockOverride ? *m_clockOverride : Clock::instance(); }
};
