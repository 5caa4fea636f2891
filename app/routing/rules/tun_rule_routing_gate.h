#pragma once

// Keeps current, without asking the core on every frame, whether the running core can route
// by rules in TUN mode. At most one probe runs at a time; later callers share it.
//
// Threads: main thread only. onChange runs synchronously inside a probe's completion, only
// when the answer changed.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QObject>

#include <functional>
#include <optional>

class TunRuleRoutingGate : public QObject {
    Q_OBJECT
public:
    static constexpr Duration staleAfter = std::chrono::seconds(15);

    // probe: the core service's TUN rule-routing capability read afresh.
    TunRuleRoutingGate(std::function<Future<bool>()> probe, std::function<void(bool)> onChange, Clock& clock = Clock::instance());

    // Probes on every event of signal (the core service's connected stream).
    template <typename Sender, typename Signal> void watch(const Sender* sender, Signal signal)
    {
        QObject::disconnect(m_subscription);
        m_subscription = QObject::connect(sender, signal, this, [this] { probeNow(); });
    }

    // The running probe, or a new one.
    Future<bool> probeNow();
    // A probe when none runs and none finished in the last 15 s; not awaited.
    void refreshIfStale();

    bool supported() const { return m_supported; }
    bool probeInFlight() const { return m_inFlight.has_value(); }

private:
    QCoro::Task<bool> runProbe();

    std::function<Future<bool>()> m_probe;
    std::function<void(bool)> m_onChange;
    Clock& m_clock;
    bool m_supported = false;
    std::optional<Future<bool>> m_inFlight;
    std::optional<Duration> m_lastProbeEnded;
    QMetaObject::Connection m_subscription;
};
