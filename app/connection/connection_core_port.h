#pragma once

// The connection lifecycle as the core service calls it: the liveness probe of the health
// poll, crash recovery, the user's disconnect (the kill-switch overlay's way back online)
// and the connection error record. Owns the probe and the recovery of one core service.
//
// Threads: main thread.

#include "app/connection/core_crash_recovery.h"
#include "app/connection/liveness_probe.h"
#include "app/core/core_connection_port.h"

class ConnectSequence;
class ConnectionErrorState;
class DisconnectSequence;

class ConnectionCorePort final : public CoreConnectionPort {
public:
    struct Services {
        KilnCoreService* core = nullptr;
        ConnectSequence* connect = nullptr;
        DisconnectSequence* disconnect = nullptr;
        ConnectionLifecycle* lifecycle = nullptr;
        ConnectionErrorState* errors = nullptr;
        std::function<bool()> killSwitchOn;
        // LivenessProbe::probeNodeLiveness unless a test probes otherwise.
        std::function<Future<ProbeResult>(const ServerNode& target)> probeNode;
        Breadcrumbs* breadcrumbs = nullptr;
        Clock* clock = nullptr;
        // The entry pool's side of recovery and liveness (none: no entry pool).
        decltype(CoreCrashRecovery::Neighbours::reportEntryFailure) reportEntryFailure;
        decltype(LivenessProbe::Neighbours::noteEngaged) noteEngaged;
        decltype(LivenessProbe::Neighbours::failbackTick) failbackTick;
    };

    explicit ConnectionCorePort(Services services);

    void probeLiveness() override;
    void recoverFromCoreFailure(const QString& trigger, const std::optional<QString>& detail, bool report) override;
    Future<void> disconnectByUser() override;
    void recordConnectionError(const QString& message, const QString& fallback) override;

    CoreCrashRecovery& recovery() { return m_recovery; }
    LivenessProbe& liveness() { return m_liveness; }

private:
    CoreCrashRecovery::Neighbours recoveryNeighbours();
    LivenessProbe::Neighbours livenessNeighbours();
    void reportStaleTunnel(const std::optional<QString>& wakeReason, const ProbeResult& result);

    Services m_s;
    CoreCrashRecovery m_recovery;
    LivenessProbe m_liveness;
};
