#pragma once

// Two checks of a running TUN session: the memory guard (the process's resident memory
// every 15 s; two samples in a row at or above 3 GiB disconnect, every sample at or above
// 1 GiB is logged) and the data-plane check of the core's runtime status.
//
// Threads: main thread; the sampler runs on the process clock.

#include "app/nodes/server_node.h"
#include "app/runtime/clock.h"
#include "app/runtime/json.h"
#include "app/system_net/tun/tun_session_host.h"
#include "app/system_net/tun/tun_session_state.h"

#include <qcoro/qcorotask.h>

#include <QObject>

#include <functional>
#include <optional>

// The problem text of the runtime status's "tun_data_plane" block (schema 1): an inactive
// or failed data plane; none when there is no block, another schema, or a healthy state.
std::optional<QString> tunDataPlaneProblem(const std::optional<Json>& runtimeStatus);

class TunRuntimeGuards : public QObject {
    Q_OBJECT
public:
    static constexpr quint64 kLogThreshold = 1073741824ull;
    static constexpr quint64 kHardLimit = 3221225472ull;
    static constexpr Duration kSampleEvery = std::chrono::seconds(15);

    // The process's resident set size in bytes; throws when the system cannot say.
    using ResidentMemory = std::function<quint64()>;

    TunRuntimeGuards(
        TunSessionState& state, TunSessionHost& host, ResidentMemory memory = systemResidentMemory(), QObject* parent = nullptr);

    // Resets the count and the trip, samples at once and then every 15 s.
    void startMemoryWatchdog(const ServerNode& node);
    void stopMemoryWatchdog();
    QCoro::Task<void> checkTunMemory(ServerNode node);

    int overLimitCount() const { return m_overLimit; }
    bool tripped() const { return m_tripped; }

    static ResidentMemory systemResidentMemory();

private:
    TunSessionState& m_state;
    TunSessionHost& m_host;
    ResidentMemory m_memory;
    TimerHandle m_sampler;
    int m_overLimit = 0;
    bool m_tripped = false;
};
