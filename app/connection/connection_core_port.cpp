#include "app/connection/connection_core_port.h"

#include "app/connection/connect_gate.h"
#include "app/connection/connect_sequence.h"
#include "app/connection/connection_error_state.h"
#include "app/connection/disconnect_sequence.h"
#include "app/core/kiln_core_service.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/log/breadcrumbs.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/nodes/latency/latency_test.h"
#include "app/platform/platform_services.h"
#include "app/platform/process_memory.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"

ConnectionCorePort::ConnectionCorePort(Services services)
    : m_s(std::move(services))
    , m_recovery(recoveryNeighbours())
    , m_liveness(livenessNeighbours())
{
}

CoreCrashRecovery::Neighbours ConnectionCorePort::recoveryNeighbours()
{
    CoreCrashRecovery::Neighbours n;
    KilnCoreService* core = m_s.core;
    ConnectSequence* connect = m_s.connect;
    DisconnectSequence* disconnect = m_s.disconnect;
    n.core = core;
    n.lifecycle = m_s.lifecycle;
    n.reconnect = [connect](const ServerNode& node, RouteMode routeMode, const std::optional<QString>& sessionId) {
        return connectSucceeded(connect->connectGuarded(node, false, sessionId, routeMode, std::nullopt, true));
    };
    n.disconnect = [disconnect](const QString& requester) { return disconnect->disconnect(requester); };
    n.awaitCleanupSettled = [core](std::optional<Duration> bound) {
        auto gate = std::make_shared<ConnectGate>(ConnectGate::forService(*core));
        Future<bool> settled = gate->awaitCleanupSettled(bound);
        settled.onReady([gate] {});
        return settled;
    };
    n.killSwitchOn = m_s.killSwitchOn;
    n.reportUnexpectedStop = [core](const QString& message, const Json& details) {
        core->neighbours().diagnostics->recordCrash(QStringLiteral("core_unexpected_stop"), message, QString(), details);
    };
    n.residentSetBytes = [core]() -> std::optional<qint64> {
        const ProcessMemory* memory = core->neighbours().memory;
        return memory ? memory->residentSetBytes() : std::nullopt;
    };
    n.breadcrumbs = m_s.breadcrumbs;
    n.clock = m_s.clock;
    n.reportEntryFailure = m_s.reportEntryFailure;
    return n;
}

LivenessProbe::Neighbours ConnectionCorePort::livenessNeighbours()
{
    LivenessProbe::Neighbours n;
    KilnCoreService* core = m_s.core;
    n.core = core;
    n.lifecycle = m_s.lifecycle;
    n.probeNode = m_s.probeNode ? m_s.probeNode
                                : [](const ServerNode& node) { return LivenessProbe::probeNodeLiveness(node, LatencyTest::instance()); };
    n.trafficSample = [core]() -> std::optional<LaneTrafficStats> {
        if (!core->ffiLoaded() || core->chainExitActive())
            return std::nullopt;
        try {
            return LaneTrafficStats::parse(core->bindings().queryEgressTraffic(QStringLiteral("p0")), core->connectionSessionId());
        } catch (...) {
            return std::nullopt;
        }
    };
    n.startRecovery = [this](const ProbeResult& result) {
        CoreCrashRecovery::Request request;
        request.probe = result;
        spawn(m_recovery.recoverFromCoreFailure(QStringLiteral("liveness_probe_failed"), request), QStringLiteral("stale-tunnel recovery"));
    };
    n.reportStaleTunnel
        = [this](const std::optional<QString>& wakeReason, const ProbeResult& result) { reportStaleTunnel(wakeReason, result); };
    n.noteEngaged = m_s.noteEngaged;
    n.failbackTick = m_s.failbackTick;
    return n;
}

void ConnectionCorePort::reportStaleTunnel(const std::optional<QString>& wakeReason, const ProbeResult& result)
{
    KilnCoreService& core = *m_s.core;
    const QString kind = result.failureKind.value_or(QStringLiteral("unclassified"));
    m_s.breadcrumbs->recordError(QStringLiteral("tunnel_stale_recovery:") + kind);
    Json details = Json::object();
    details["trigger"] = "liveness_probe_failed";
    details["platform"] = kHostPlatformName;
    details["route_mode"] = toJson(routeModeName(core.requestedRouteMode()));
    details["tunnel_mode"] = toJson(storedTunnelModeText(core.tunnelMode()));
    details["protocol"] = core.currentNode() ? toJson(core.currentNode()->protocol()) : Json("unknown");
    details["probe_failure_kind"] = result.failureKind ? toJson(*result.failureKind) : Json(nullptr);
    details["probe_returned_ms"] = result.returnedMs ? Json(*result.returnedMs) : Json(nullptr);
    details["probe_wake_armed"] = wakeReason.has_value();
    if (wakeReason)
        details["probe_wake_arm_reason"] = toJson(*wakeReason);
    details["consecutive_probe_failures"] = 3;
    details["native_tun_active"] = core.nativeTunActive();
    details["recovery_attempt_before"] = core.recoveryAttempts();
    const QString message = QStringLiteral("node unreachable across 3 consecutive liveness probes (failure_kind=%1)").arg(kind);
    Future<bool> queued;
    try {
        queued = core.neighbours().diagnostics->reportOperationalError(QStringLiteral("kiln_core_service"),
            QStringLiteral("tunnel_stale_liveness_recovery"), message, details, QStringLiteral("tunnel_recovery"));
    } catch (...) {
        queued = Future<bool>::failed(std::current_exception());
    }
    queued.onReady([queued] {
        if (queued.hasError())
            appLog(QStringLiteral("[KilnCore] recovery telemetry queue failed: ") + redactSensitive(describeException(queued.error())));
    });
}

void ConnectionCorePort::probeLiveness()
{
    spawn(m_liveness.probe(), QStringLiteral("liveness probe"));
}

void ConnectionCorePort::recoverFromCoreFailure(const QString& trigger, const std::optional<QString>& detail, bool report)
{
    CoreCrashRecovery::Request request;
    request.detail = detail;
    request.report = report;
    spawn(m_recovery.recoverFromCoreFailure(trigger, request), QStringLiteral("crash recovery"));
}

Future<void> ConnectionCorePort::disconnectByUser()
{
    Future<bool> down = m_s.disconnect->disconnectByUser();
    Completer<void> done;
    down.onReady([down, done]() mutable {
        if (down.hasError())
            done.fail(down.error());
        else
            done.complete();
    });
    return done.future();
}

void ConnectionCorePort::recordConnectionError(const QString& message, const QString& fallback)
{
    if (m_s.errors)
        m_s.errors->record(fallback, {}, redactSensitive(message));
}
