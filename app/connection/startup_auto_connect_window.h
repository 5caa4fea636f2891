#pragma once

// Whether the start-up auto-connect may run for the session a start-up check kept: a permit
// issued to that session, valid until it is revoked (only the newest unrevoked permit of the
// process is valid), and the 180 s window after an optimistic start in which a late acceptance
// of the session may still connect. When the window ends while the verification is still
// deferred, the permit is revoked.
//
// A late acceptance connects only while the window is open, the application is resumed (or its
// state unknown) and the tunnel was not seen connected since the window opened: a user who
// connected (and perhaps disconnected) meanwhile has made the choice the launch-time connect
// would make for them.
//
// States: closed; open; connectionSeen (open, but the tunnel was seen connected).
//
// Main thread. The window's timer and its tunnel listener go with the object.

#include "app/runtime/clock.h"

#include <QMetaObject>

#include <functional>
#include <optional>

class StartupAutoConnectWindow {
public:
    enum class State { closed, open, connectionSeen };

    // What the window watches while it is open; an unset part counts as never connected and
    // as resumed.
    struct Watch {
        std::function<bool()> tunnelConnected;
        // Subscribes to the tunnel's connected-state changes.
        std::function<QMetaObject::Connection(std::function<void(bool connected)>)> onTunnelConnected;
        // The application is resumed or its lifecycle state is unknown.
        std::function<bool()> resumed;
        // The application is paused or detached (unset: never); the window does not use it.
        std::function<bool()> backgrounded;
    };

    // deferralRunning: whether a deferred verification runs when the window ends.
    StartupAutoConnectWindow(Clock& clock, Duration length, Watch watch, std::function<bool()> deferralRunning);
    ~StartupAutoConnectWindow();
    StartupAutoConnectWindow(const StartupAutoConnectWindow&) = delete;
    StartupAutoConnectWindow& operator=(const StartupAutoConnectWindow&) = delete;

    void issuePermit();
    // Revokes the permit when it is still the current one, and drops it in any case.
    void revokePermit();
    std::optional<qint64> permit() const { return m_permit; }
    static bool permitValid(std::optional<qint64> permit);

    // Opens the window anew (a running one starts over); close() ends it without revoking.
    void open();
    void close();
    State state() const { return m_state; }

    // Whether a late acceptance of the kept session may run the auto-connect now.
    bool lateAcceptanceMayConnect() const;

private:
    void tunnelSeen(bool connected);
    void stopWatching();

    Clock& m_clock;
    Duration m_length;
    Watch m_watch;
    std::function<bool()> m_deferralRunning;
    std::optional<qint64> m_permit;
    State m_state = State::closed;
    TimerHandle m_timer;
    QMetaObject::Connection m_listener;
};
