#pragma once

// Starts the core's TUN adapter once the core runs: assembles the initial bypass list
// (node, control plane, DNS), hands it to the core (the asynchronous start with its
// pre-flight when the core has it, else the blocking start in a worker), waits at most
// 30 s, and records the session so the bypass upkeep, the in-place switch and the guards
// can work on it. The adapter belongs to the core and goes when the core stops.
//
// Threads: main thread; the blocking start runs in a worker that may be abandoned.

#include "app/system_net/tun/tun_bypass_upkeep.h"

#include <qcoro/qcorotask.h>

// What the connect resolved before the core started, so the start need not resolve again.
struct PreparedControlPlaneBypass {
    Duration startedAt { 0 }; // on the process clock's monotonic time
    QStringList ips;
    QString fingerprint;
};

class DesktopTun {
public:
    static constexpr Duration kStartLimit = std::chrono::seconds(30);
    static constexpr Duration kPreparedMaxAge = std::chrono::seconds(5);
    static constexpr Duration kFirstReconcile = std::chrono::seconds(2);

    DesktopTun(TunSessionState& state, TunSessionHost& host, TunCoreBindings& bindings, TunBypassSources& sources,
        TunBypassAddresses& addresses, TunBypassUpkeep& upkeep);

    // True when the adapter is up. node: the prepared node (its server an IPv4 address).
    QCoro::Task<bool> startDesktopTun(
        ServerNode node, int lifecycleGeneration, QStringList extraBypass, PreparedControlPlaneBypass prepared);
    QCoro::Task<int> runNativeTunStart(QStringList bypass, ServerNode node);
    QCoro::Task<int> startNativeTunWithProbe(QStringList bypass, ServerNode node);

    void attachControlPlaneListeners();
    void detachControlPlaneListeners();
    // The session ended: cancels the reconcile timer, removes the listeners, advances the TUN
    // generation and clears the bypass state.
    void resetTunBypassState();

private:
    void recordFailure(const QString& text);

    TunSessionState& m_state;
    TunSessionHost& m_host;
    TunCoreBindings& m_bindings;
    TunBypassSources& m_sources;
    TunBypassAddresses& m_addresses;
    TunBypassUpkeep& m_upkeep;
    bool m_recordedFailure = false;
};

// Repeats the status query until it answers non-zero or the limit passes (then 0), waiting
// 20 ms at first and twice as long each time up to 200 ms.
QCoro::Task<int> pollNativeTunStartStatus(std::function<int()> status, Duration limit = std::chrono::seconds(30));
