#pragma once

// Whether the start-up auto-connect may run for the session a start-up check kept: a permit
// issued to that session, valid until it is revoked (only the newest unrevoked permit of the
// process is valid), and the 180 s window after an optimistic start in which a late acceptance
// of the session may still connect. When the window ends while the verification is still
// deferred, the permit is revoked.
//
// Main thread. The window's timer is cancelled with the object.

#include "app/runtime/clock.h"

#include <functional>
#include <optional>

class StartupAutoConnectWindow {
public:
    enum class State { closed, open };

    // deferralRunning: whether a deferred verification runs when the window ends.
    StartupAutoConnectWindow(Clock& clock, Duration length, std::function<bool()> deferralRunning);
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

private:
    Clock& m_clock;
    Duration m_length;
    std::function<bool()> m_deferralRunning;
    std::optional<qint64> m_permit;
    State m_state = State::closed;
    TimerHandle m_timer;
};
