#pragma once

#include "app/runtime/app_error.h"
#include "app/runtime/clock.h"

// The time budget of one request, shared by all hops of a redirect chain and by the
// stale-connection retry. Measured on the process clock.
class RequestDeadline {
public:
    explicit RequestDeadline(Duration budget)
        : m_budget(budget)
        , m_started(Clock::instance().monotonicNow())
    {
    }

    Duration budget() const { return m_budget; }
    Duration remaining() const { return m_budget - (Clock::instance().monotonicNow() - m_started); }
    bool expired() const { return remaining() <= Duration(0); }

    // The remaining time; fails when none is left.
    Duration require() const
    {
        const Duration left = remaining();
        if (left <= Duration(0))
            throw TimeoutError(QStringLiteral("HTTP request deadline expired"));
        return left;
    }

private:
    Duration m_budget;
    Duration m_started;
};
