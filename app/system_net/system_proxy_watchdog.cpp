#include "app/system_net/system_proxy_watchdog.h"

#include "app/runtime/timeout.h"

#include <QPointer>

SystemProxyWatchdog::SystemProxyWatchdog(
    Check check, ObservationHandler onObservation, Eligibility isEligible, Duration period, Duration checkTimeout, QObject* parent)
    : QObject(parent)
    , m_check(std::move(check))
    , m_onObservation(std::move(onObservation))
    , m_isEligible(std::move(isEligible))
    , m_period(period)
    , m_checkTimeout(checkTimeout)
{
}

void SystemProxyWatchdog::start()
{
    stop();
    m_timer = Clock::instance().periodic(m_period, this, [this] { tick(); });
}

void SystemProxyWatchdog::stop()
{
    m_generation += 1;
    m_timer.cancel();
    m_timer = TimerHandle();
    m_consecutiveFailures = 0;
}

void SystemProxyWatchdog::tick()
{
    if (!m_timer.isActive() || !m_isEligible())
        return;
    if (m_checkInFlight) {
        if (m_checkTimedOut)
            reportUnknownOnce();
        return;
    }
    const int generation = m_generation;
    m_checkInFlight = true;
    m_checkTimedOut = false;
    m_unknownReportedFor.reset();

    Future<SystemProxyObservation> check;
    try {
        check = m_check();
    } catch (...) {
        check = Future<SystemProxyObservation>::failed(std::current_exception());
    }
    QPointer<SystemProxyWatchdog> self(this);
    check.onReady([self] {
        if (!self)
            return;
        self->m_checkInFlight = false;
        self->m_checkTimedOut = false;
    });
    const Future<SystemProxyObservation> waited = withTimeout(check, m_checkTimeout);
    waited.onReady([self, waited, generation] {
        if (!self)
            return;
        if (!waited.hasError()) {
            self->conclude(generation, waited.result(), false);
            return;
        }
        bool timedOut = false;
        try {
            std::rethrow_exception(waited.error());
        } catch (const TimeoutError&) {
            timedOut = true;
        } catch (...) {
        }
        if (timedOut)
            self->m_checkTimedOut = self->m_checkInFlight;
        self->conclude(generation, SystemProxyObservation::unknown, timedOut);
    });
}

void SystemProxyWatchdog::conclude(int generation, SystemProxyObservation observation, bool timedOut)
{
    if (!m_timer.isActive() || generation != m_generation || !m_isEligible())
        return;
    if (observation == SystemProxyObservation::healthy) {
        m_consecutiveFailures = 0;
        m_onObservation(observation);
        return;
    }
    if (timedOut) {
        reportUnknownOnce();
        return;
    }
    m_consecutiveFailures += 1;
    if (m_consecutiveFailures >= 2)
        m_onObservation(observation);
}

void SystemProxyWatchdog::reportUnknownOnce()
{
    if (m_unknownReportedFor == m_generation)
        return;
    m_unknownReportedFor = m_generation;
    m_onObservation(SystemProxyObservation::unknown);
}
