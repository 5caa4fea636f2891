#pragma once

// The node fetch's failure memory: after transient failures or rate limiting no network fetch
// is made until a randomly drawn back-off ends. Steps before jitter: transient 30 s, 60 s,
// 120 s, 300 s, then 600 s; rate limited 5, 15, 30, then 60 min; the wait is fullJitter of the
// step. Main thread.

#include "app/runtime/clock.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class NodeFetchState {
public:
    enum class Kind { none, transient, rateLimited };

    // random: uniform numbers in [0, 1) for the jitter.
    NodeFetchState(Clock& clock, std::function<double()> random);

    void reset();
    void markTransientFailure();
    void markRateLimited();
    bool inBackoff() const;
    // Time left until the back-off ends; zero outside one.
    std::chrono::microseconds backoffRemaining() const;

    Kind kind() const { return m_kind; }
    // "none", "transient" or "rateLimited".
    QString kindText() const;
    int count() const { return m_count; }

private:
    void mark(std::chrono::microseconds step);
    qint64 nowMicros() const { return m_clock.wallNowMicros(); }

    Clock& m_clock;
    std::function<double()> m_random;
    Kind m_kind = Kind::none;
    int m_count = 0;
    // Wall time in microseconds since the epoch.
    std::optional<qint64> m_backoffEnd;
};
