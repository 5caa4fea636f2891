/*
 * Runs two independent timers that give memory back, both driven by signals and idle until
 * start(). MemoryTrimmer waits out one delay after a hide, or after a disconnect while hidden, and
 * checks the state again when it ends; ConnectedHeapRelease repeats its release from connect to
 * disconnect.
 */
#include "app/startup/memory_trimmer.h"

#include "app/log/secure_logger.h"
#include "app/platform/process_memory.h"

MemoryTrimmer::MemoryTrimmer(DesktopTunnel& tunnel, UiVisibilityTracker& tracker, std::function<bool()> trim, Clock& clock)
    : m_tunnel(tunnel)
    , m_tracker(tracker)
    , m_trim(std::move(trim))
    , m_clock(clock)
{
    if (!m_trim)
        m_trim = [] { return ProcessMemory::system().trimWorkingSet(); };
}

void MemoryTrimmer::start()
{
    // A window hidden before start() sends no change signal, so its state is read here and armed
    // for below.
    m_hidden = m_tracker.isHidden();
    connect(&m_tracker, &UiVisibilityTracker::hiddenChanged, this, [this](bool hidden) {
        m_hidden = hidden;
        if (hidden)
            arm();
        else
            m_timer.cancel();
    });
    connect(&m_tunnel, &DesktopTunnel::connectedChanged, this, [this](bool connected) {
        if (connected)
            m_timer.cancel();
        else if (m_hidden)
            arm();
    });
    // A connect attempt drops the pending trim even while the window stays hidden; a later
    // disconnect arms it again.
    connect(&m_tunnel, &DesktopTunnel::connectAttemptsChanged, this, [this] { m_timer.cancel(); });
    if (m_hidden)
        arm();
}

void MemoryTrimmer::arm()
{
    // The full delay starts over: hidden at 0 s and disconnected at 40 s, the trim comes at 100 s.
    m_timer.cancel();
    m_timer = m_clock.singleShot(kDelay, this, [this] { fire(); });
}

void MemoryTrimmer::fire()
{
    m_timer = TimerHandle();
    if (!m_hidden || m_tunnel.isBusy())
        return; // not re-armed: the next trim needs a new hide, or a disconnect while hidden
    const bool emptied = trimWorkingSet();
    // Counts trims that ran, also those that answered false.
    ++m_trims;
    appLog(QStringLiteral("[MemoryTrim] working set trimmed (emptied=") + (emptied ? QStringLiteral("true") : QStringLiteral("false"))
        + QStringLiteral(")"));
}

bool MemoryTrimmer::trimWorkingSet()
{
    return m_trim();
}

ConnectedHeapRelease::ConnectedHeapRelease(DesktopTunnel& tunnel, std::function<void()> release, Clock& clock)
    : m_tunnel(tunnel)
    , m_release(std::move(release))
    , m_clock(clock)
{
    if (!m_release)
        m_release = [] { ProcessMemory::system().releaseFreeHeap(); };
}

void ConnectedHeapRelease::start()
{
    connect(&m_tunnel, &DesktopTunnel::connectedChanged, this, [this](bool connected) {
        // Cancelling first on either change means a repeated connect restarts the interval.
        m_timer.cancel();
        if (connected) {
            m_timer = m_clock.periodic(kInterval, this, [this] {
                m_release();
                ++m_releases;
            });
        }
    });
}

void installMemoryTrim(DesktopTunnel& tunnel, UiVisibilityTracker& tracker)
{
    auto* trimmer = new MemoryTrimmer(tunnel, tracker); // lives for the process
    trimmer->setParent(&tracker);
    trimmer->start();
    auto* release = new ConnectedHeapRelease(tunnel); // lives for the process
    release->setParent(&tracker);
    release->start();
}
