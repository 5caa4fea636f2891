#pragma once

// Re-checks the system proxy while a system-proxy session runs: one check at a time, each
// waited for at most checkTimeout; a check that hangs is reported unknown once and blocks
// further checks until it completes; a result other than healthy is reported only from its
// second time in a row. A result that arrives after a stop, a restart or a change of
// eligibility is dropped.
//
// Threads: main thread. The observation handler is called synchronously from the timer's
// callback or from the completion of a check, never after stop() for a check begun before it.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/system_net/system_proxy_observation.h"

#include <QObject>

#include <functional>
#include <optional>

class SystemProxyWatchdog : public QObject {
    Q_OBJECT
public:
    using Check = std::function<Future<SystemProxyObservation>()>;
    using ObservationHandler = std::function<void(SystemProxyObservation)>;
    using Eligibility = std::function<bool()>;

    static constexpr Duration kPeriod = std::chrono::seconds(30);
    static constexpr Duration kCheckTimeout = std::chrono::seconds(15);

    SystemProxyWatchdog(Check check, ObservationHandler onObservation, Eligibility isEligible, Duration period = kPeriod,
        Duration checkTimeout = kCheckTimeout, QObject* parent = nullptr);

    // Stops, then ticks every period.
    void start();
    // Bumps the generation, cancels the timer and forgets the failures in a row. A check in
    // flight keeps running; its result is dropped.
    void stop();

    bool isRunning() const { return m_timer.isActive(); }
    int consecutiveFailures() const { return m_consecutiveFailures; }
    bool checkInFlight() const { return m_checkInFlight; }

private:
    void tick();
    void conclude(int generation, SystemProxyObservation observation, bool timedOut);
    void reportUnknownOnce();

    Check m_check;
    ObservationHandler m_onObservation;
    Eligibility m_isEligible;
    Duration m_period;
    Duration m_checkTimeout;
    TimerHandle m_timer;
    int m_generation = 0;
    int m_consecutiveFailures = 0;
    bool m_checkInFlight = false;
    bool m_checkTimedOut = false;
    std::optional<int> m_unknownReportedFor;
};
