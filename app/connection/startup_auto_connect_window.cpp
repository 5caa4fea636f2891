/*
 * Combines a process-wide permit number with a timed window that belongs to one object. Opening
 * subscribes to the tunnel, reads its present state once and starts the timer. Either source can
 * move the window to connectionSeen, and the timer closes it, revoking the permit if a deferral
 * still runs.
 */
#include "app/connection/startup_auto_connect_window.h"

#include <QObject>

namespace {

// The process-wide permits: a new one replaces the current one, a revoked one stays invalid.
struct Permits {
    qint64 counter = 0;
    std::optional<qint64> current;
    std::optional<qint64> revoked;
};
Permits& permits()
{
    static Permits p;
    return p;
}

} // namespace

StartupAutoConnectWindow::StartupAutoConnectWindow(Clock& clock, Duration length, Watch watch, std::function<bool()> deferralRunning)
    : m_clock(clock)
    , m_length(length)
    , m_watch(std::move(watch))
    , m_deferralRunning(std::move(deferralRunning))
{
}

StartupAutoConnectWindow::~StartupAutoConnectWindow()
{
    // The timer and the listener call back into this object, so both are stopped before its
    // members go.
    m_timer.cancel();
    stopWatching();
}

void StartupAutoConnectWindow::issuePermit()
{
    Permits& p = permits();
    p.current = ++p.counter;
    p.revoked.reset();
    m_permit = p.current;
}

void StartupAutoConnectWindow::revokePermit()
{
    Permits& p = permits();
    // If another window issued permit 2 while this one holds 1, the current permit is not this
    // object's to revoke.
    if (m_permit && p.current == m_permit) {
        p.revoked = p.current;
        p.current.reset();
    }
    m_permit.reset();
}

bool StartupAutoConnectWindow::permitValid(std::optional<qint64> permit)
{
    return permit && permits().current == permit && permits().revoked != permit;
}

void StartupAutoConnectWindow::open()
{
    m_timer.cancel();
    stopWatching();
    m_state = State::open;
    // Subscribed before the present state is read, so no change falls between the two.
    if (m_watch.onTunnelConnected)
        m_listener = m_watch.onTunnelConnected([this](bool connected) { tunnelSeen(connected); });
    if (m_watch.tunnelConnected) {
        bool connected = true;
        try {
            connected = m_watch.tunnelConnected();
        } catch (...) {
            connected = true; // a tunnel that cannot tell may be up
        }
        tunnelSeen(connected);
    }
    m_timer = m_clock.singleShot(m_length, [this] {
        stopWatching();
        m_state = State::closed;
        if (m_deferralRunning && m_deferralRunning())
            revokePermit();
    });
}

void StartupAutoConnectWindow::close()
{
    m_timer.cancel();
    stopWatching();
    m_state = State::closed;
}

bool StartupAutoConnectWindow::lateAcceptanceMayConnect() const
{
    if (m_state != State::open)
        return false;
    return !m_watch.resumed || m_watch.resumed();
}

void StartupAutoConnectWindow::tunnelSeen(bool connected)
{
    // A later disconnect does not lead back to open; only a new open() does.
    if (connected && m_state == State::open)
        m_state = State::connectionSeen;
}

void StartupAutoConnectWindow::stopWatching()
{
    QObject::disconnect(m_listener);
    m_listener = {};
}
