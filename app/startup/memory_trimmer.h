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

    // trim defaults to the process's working-set trim; it answers whether memory was released.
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

// While the tunnel is connected, hands the heap's free pages back to the system every 60 s.
// The core runs in this process, and its connection threads allocate and free at the pace of
// the traffic; what an allocator keeps of that would make a connected client's resident memory
// climb while its live heap stays flat. Only free pages go: the running tunnel loses nothing,
// unlike the hidden-window trim.
class ConnectedHeapRelease : public QObject {
    Q_OBJECT
public:
    static constexpr Duration kInterval = std::chrono::seconds(60);

    // release defaults to the process's free-heap release.
    explicit ConnectedHeapRelease(DesktopTunnel& tunnel, std::function<void()> release = {}, Clock& clock = Clock::instance());

    void start();
    int releases() const { return m_releases; }
    bool isArmed() const { return m_timer.isActive(); }

private:
    DesktopTunnel& m_tunnel;
    std::function<void()> m_release;
    Clock& m_clock;
    TimerHandle m_timer;
    int m_releases = 0;
};

// installMemoryTrim: creates the process's trimmer and connected heap release and starts them.
void installMemoryTrim(DesktopTunnel& tunnel, UiVisibilityTracker& tracker);
