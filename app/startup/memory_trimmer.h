#pragma once

// Gives memory back to the system 60 s after the window was hidden, unless a tunnel
// operation is active. One trim per hidden period.

#include "app/startup/desktop_tunnel.h"
#include "app/startup/ui_visibility_tracker.h"

#include <functional>

class MemoryTrimmer : public QObject {
    Q_OBJECT
public:
    static constexpr Duration kDelay = std::chrono::seconds(60);

    // trim defaults to the C library's malloc_trim; it answers whether memory was released.
    MemoryTrimmer(DesktopTunnel& tunnel, UiVisibilityTracker& tracker, std::function<bool()> trim = {}, Clock& clock = Clock::instance());

    void start();
    bool trimWorkingSet();
    int trims() const { return m_trims; }
    bool isArmed() const { return m_timer.isActive(); }

private:
    void arm();
    void fire();

    DesktopTunnel& m_tunnel;
    UiVisibilityTracker& m_tracker;
    std::function<bool()> m_trim;
    Clock& m_clock;
    bool m_hidden = false;
    TimerHandle m_timer;
    int m_trims = 0;
};

// installMemoryTrim: creates the process's trimmer and starts it.
void installMemoryTrim(DesktopTunnel& tunnel, UiVisibilityTracker& tracker);
