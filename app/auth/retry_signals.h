#pragma once

// The signals that re-check a network issue of the start-up: the window gaining focus, the
// interface shown again and a change of the active connections (read every poll interval;
// the first reading only primes, and a reading the platform cannot give is no change). Each
// issue restarts a cooldown during which signals wait: the newest is kept, except that a
// waiting network change is never replaced, and it is handed on when the cooldown ends.
//
// States: off; listening; networkChangedDuringCheck (a network change arrived while a re-check
// ran, handed on once the re-check ends in an issue again).
//
// Main thread. Timers go with the object; hand() is called from them.

#include "app/runtime/clock.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class RetrySignals {
public:
    enum class State { off, listening, networkChangedDuringCheck };

    struct Hooks {
        Clock* clock = nullptr;
        Duration cooldown {};
        Duration poll {};
        // The names of the active connection kinds; throws when the platform cannot tell.
        std::function<QStringList()> connectivityKinds;
        // A signal to act on: the one kept during the cooldown, or "network_changed".
        std::function<void(const QString& signal)> hand;
    };

    explicit RetrySignals(Hooks hooks);
    ~RetrySignals();
    RetrySignals(const RetrySignals&) = delete;
    RetrySignals& operator=(const RetrySignals&) = delete;

    // Starts listening, or goes on listening, with a fresh cooldown and nothing kept.
    void listen();
    void stop();
    State state() const { return m_state; }
    bool live() const { return m_state != State::off; }
    bool coolingDown() const { return m_cooldown.isActive(); }
    // Kept until the cooldown ends.
    void hold(const QString& signal);
    void noteNetworkChangeDuringCheck();
    // Whether a network change arrived during the check; listening from now on.
    bool takeNetworkChangeDuringCheck();

private:
    void watchConnectivity();
    std::optional<QString> readConnectivity() const;

    Hooks m_hooks;
    State m_state = State::off;
    TimerHandle m_cooldown;
    QString m_pending;
    TimerHandle m_poll;
    std::optional<QString> m_lastConnectivity;
};
