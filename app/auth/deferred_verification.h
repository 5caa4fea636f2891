#pragma once

// The deferred verification of a session the start-up kept without the service's word: one
// attempt after 30, 60, 120, 300 and then every 600 s, each numbered, until one is accepted,
// rejected or superseded. A tunnel seen connected while the deferral runs (already up at its
// start, or a change from down to up) asks for an attempt at once; while one runs, the request
// is queued and honoured when that attempt stays inconclusive. An acceptance of the same session that arrives through any
// user-information read meanwhile makes an inconclusive attempt count as accepted. The gate
// runs the attempts and applies their outcomes; this object keeps where the deferral stands.
//
// States: idle (nothing deferred); waiting (the next attempt is scheduled); attempting (an
// attempt is in flight); suspended (ended while the session was still deferred, as a logout
// does, so that a failed logout can start it again). Every end advances the generation, which
// makes a late timer or attempt harmless.
//
// Main thread. The timer and the listener go with the object.

#include "app/connection/startup_auto_connect_window.h"
#include "app/runtime/clock.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

class AuthSessionAccess;
class SessionValidation;

class DeferredVerification : public QObject {
public:
    enum class State { idle, suspended, waiting, attempting };

    struct Hooks {
        Clock* clock = nullptr;
        AuthSessionAccess* sessions = nullptr;
        SessionValidation* validation = nullptr;
        std::function<void(const QString& phase, const QString& detail)> mark;
        // Runs the attempt of the given generation; called by the timer.
        std::function<void(qint64 generation)> runAttempt;
        // The tunnel (the auto-connect window's watch) and the attempt it asks for at once.
        StartupAutoConnectWindow::Watch tunnel;
        std::function<void(qint64 generation)> requestAttempt;
    };

    explicit DeferredVerification(Hooks hooks, QObject* parent = nullptr);
    ~DeferredVerification() override;

    // Starts anew for the current session: attempt 1, scheduled.
    void start();
    // Arms the timer for the current attempt; deferredBackground: the attempt waited because
    // the application is in the background.
    void schedule(bool deferredBackground = false);
    bool timerArmed() const { return m_timer.isActive(); }
    // Ends the deferral; a deferred session stays resumable (suspended).
    void cancel();
    // The session is no longer deferred: a suspended deferral is forgotten.
    void forget();

    State state() const { return m_state; }
    bool deferred() const { return m_state != State::idle; }
    bool running() const { return m_state == State::waiting || m_state == State::attempting; }
    qint64 generation() const { return m_generation; }
    // The session generation the deferral belongs to, while it runs.
    std::optional<qint64> sessionGeneration() const { return m_sessionGeneration; }
    int attempt() const { return m_attempt; }

    // waiting to attempting; false when no deferral waits.
    bool beginAttempt();
    // attempting to waiting, with the attempt's number as it was.
    void attemptEnded();
    // The next attempt, scheduled.
    void advance();
    bool acceptedMeanwhile() const { return m_acceptedMeanwhile; }
    // An attempt asked for while one ran; taking it clears it.
    void queueAttempt() { m_queued = true; }
    bool takeQueued() { return std::exchange(m_queued, false); }
    // The next attempt's number, to be run at once (no timer).
    void advanceNow() { ++m_attempt; }

private:
    void end();
    void tunnelSeen(qint64 generation, bool connected);

    Hooks m_hooks;
    State m_state = State::idle;
    qint64 m_generation = 0;
    int m_attempt = 0;
    std::optional<qint64> m_sessionGeneration;
    bool m_acceptedMeanwhile = false;
    bool m_queued = false;
    bool m_tunnelConnected = false;
    TimerHandle m_timer;
    QMetaObject::Connection m_listener;
    QMetaObject::Connection m_tunnelListener;
};
