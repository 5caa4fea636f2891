#include "app/system_net/tun/desktop_tun.h"

#include "app/log/secure_logger.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/system_net/system_net_errors.h"
#include "app/system_net/tun/tun_bypass_filters.h"

using namespace TunBypassFilters;

namespace {

const QString kDesktopTunLog = QStringLiteral("[KilnCore] ");

QString endpointOf(const ServerNode& node)
{
    return node.protocol() + QStringLiteral("://") + node.server() + QLatin1Char(':') + QString::number(node.port());
}

} // namespace

QCoro::Task<int> pollNativeTunStartStatus(std::function<int()> status, Duration limit)
{
    Clock& clock = Clock::instance();
    const Duration started = clock.monotonicNow();
    Duration wait = std::chrono::milliseconds(20);
    while (true) {
        const int code = status();
        if (code != 0)
            co_return code;
        const Duration remaining = limit - (clock.monotonicNow() - started);
        if (remaining <= Duration(0))
            co_return 0;
        co_await delay(std::min(wait, remaining));
        wait = std::clamp(wait * 2, Duration(std::chrono::milliseconds(20)), Duration(std::chrono::milliseconds(200)));
    }
}

DesktopTun::DesktopTun(TunSessionState& state, TunSessionHost& host, TunCoreBindings& bindings, TunBypassSources& sources,
    TunBypassAddresses& addresses, TunBypassUpkeep& upkeep)
    : m_state(state)
    , m_host(host)
    , m_bindings(bindings)
    , m_sources(sources)
    , m_addresses(addresses)
    , m_upkeep(upkeep)
{
}

void DesktopTun::recordFailure(const QString& text)
{
    m_host.setLastError(text);
    m_recordedFailure = true;
}

QCoro::Task<bool> DesktopTun::startDesktopTun(
    ServerNode node, int lifecycleGeneration, QStringList extraBypass, PreparedControlPlaneBypass prepared)
{
    if (!m_bindings.hasDesktopTun()) {
        m_host.setLastError(QStringLiteral("Desktop TUN is not available in this app version. Update the app and try again."));
        appLog(kDesktopTunLog + QStringLiteral("Native desktop TUN requested, but current core has no TUN FFI"));
        co_return false;
    }

    Future<QStringList> nodeIps = toFuture(m_addresses.nodeBypassIps(node));
    const bool reuse = prepared.fingerprint == m_host.controlPlaneFingerprint()
        && Clock::instance().monotonicNow() - prepared.startedAt <= kPreparedMaxAge;
    Future<QStringList> controlIps
        = reuse ? Future<QStringList>::ready(prepared.ips) : toFuture(m_addresses.resolveInitialControlPlaneBypass());
    const QStringList nodeList = (co_await nodeIps) + extraBypass;
    const QStringList control = co_await controlIps;
    const QStringList dns = m_addresses.dnsBypassIps();
    const QStringList filtered = filterBypassIps(nodeList + control + dns, QStringLiteral("native desktop TUN start"));
    appLog(kDesktopTunLog + QStringLiteral("Starting native desktop TUN with bypass IPs: ") + listText(filtered) + QStringLiteral(" (node=")
        + QString::number(nodeList.size()) + QStringLiteral(", control_plane=") + QString::number(control.size()) + QStringLiteral(", dns=")
        + QString::number(dns.size()) + QLatin1Char(')'));

    m_recordedFailure = false;
    const int rc = co_await runNativeTunStart(filtered, node);
    if (rc == 0) {
        m_state.tunActive = true;
        ++m_state.tunSessionGeneration;
        m_state.tunLifecycleGeneration = lifecycleGeneration;
        AddressSet applied, nodeSet, controlSet;
        addAddresses(applied, filtered);
        addAddresses(nodeSet, nodeList);
        addAddresses(controlSet, control);
        m_state.appliedBypass = std::make_shared<const AddressSet>(applied);
        m_state.nodeBypass = nodeSet;
        m_state.controlPlaneBypass = controlSet;
        attachControlPlaneListeners();
        TunBypassUpkeep* upkeep = &m_upkeep;
        m_state.bypassRetryTimer.cancel();
        m_state.bypassRetryTimer = Clock::instance().singleShot(kFirstReconcile, [upkeep] {
            spawn(upkeep->reconcileTunBypass(QStringLiteral("initial_full_control_plane")), QStringLiteral("bypass reconcile"));
        });
        appLog(kDesktopTunLog + QStringLiteral("Native desktop TUN started successfully"));
        co_return true;
    }

    const std::optional<QString> coreError = m_bindings.lastError();
    if (!m_recordedFailure) {
        m_host.setLastError(coreError
                ? QStringLiteral("Failed to start desktop TUN mode: ") + *coreError
                : QStringLiteral("Failed to start desktop TUN mode (code: ") + QString::number(rc) + QLatin1Char(')'));
    }
    appLog(kDesktopTunLog + QStringLiteral("Native desktop TUN start failed: ") + QString::number(rc)
        + (coreError ? QStringLiteral(" | core_error=") + *coreError : QString()));
    co_return false;
}

QCoro::Task<int> DesktopTun::runNativeTunStart(QStringList bypass, ServerNode node)
{
    if (m_bindings.hasAsyncTunStart())
        co_return co_await startNativeTunWithProbe(bypass, node);
    try {
        co_return co_await withTimeout(m_bindings.startNativeTun(bypass), kStartLimit);
    } catch (const TimeoutError&) {
    }
    // The worker keeps running inside the core; its late answer is ignored.
    recordFailure(
        QStringLiteral("TUN startup timed out after 30s. The Wintun driver install may be waiting on a Windows confirmation prompt hidden "
                       "behind another window. Please disable then re-enable TUN mode and try again, or switch to System Proxy mode."));
    appLog(kDesktopTunLog
        + QStringLiteral("Native desktop TUN start timed out after 30s (sync fallback path; consider upgrading zyncore to v2.8.11+ for the "
                         "non-blocking async API)"));
    m_host.recordCoreFailure(QStringLiteral("startNativeTun did not return within 30s for ") + endpointOf(node)
            + QStringLiteral(" (bypass=") + QString::number(bypass.size()) + QStringLiteral(" IPs, sync path)"),
        QStringLiteral("native_tun_start_timeout"));
    co_return -1;
}

QCoro::Task<int> DesktopTun::startNativeTunWithProbe(QStringList bypass, ServerNode node)
{
    if (const std::optional<Json> probe = m_bindings.probeTun()) {
        const Json* canStart = jsonEntry(*probe, "can_start");
        if (canStart && canStart->is_boolean() && !canStart->get<bool>()) {
            QStringList errors;
            const Json* list = jsonEntry(*probe, "errors");
            if (list && list->is_array()) {
                for (const Json& error : *list)
                    errors << toQString(jsonString(error).value_or(std::string("null")));
            }
            const QString text = errors.isEmpty() ? QStringLiteral("TUN pre-flight failed (probe reported can_start=false with no errors)")
                                                  : QStringLiteral("TUN pre-flight failed: ") + errors.join(QStringLiteral("; "));
            recordFailure(text);
            appLog(kDesktopTunLog + QStringLiteral("zyn_tun_probe reported can_start=false: ") + text);
            m_host.recordCoreFailure(
                QStringLiteral("probe denied start for ") + endpointOf(node) + QStringLiteral(": ") + errors.join(QStringLiteral("; ")),
                QStringLiteral("native_tun_probe_blocked"));
            co_return -1;
        }
        appLog(kDesktopTunLog + QStringLiteral("zyn_tun_probe ok; proceeding with async start"));
    }

    const qint64 task = m_bindings.startNativeTunAsync(bypass);
    if (task <= 0) {
        recordFailure(QStringLiteral("TUN async start refused (task_id=") + QString::number(task)
            + QStringLiteral("; check bypass JSON or core version)"));
        appLog(kDesktopTunLog + QStringLiteral("startNativeTunAsync refused: task_id=") + QString::number(task));
        co_return -1;
    }
    const Duration started = Clock::instance().monotonicNow();
    int status = 0;
    std::exception_ptr failure;
    try {
        TunCoreBindings* bindings = &m_bindings;
        const std::function<int()> query = [bindings, task] { return bindings->nativeTunStartStatus(task); };
        status = co_await pollNativeTunStartStatus(query, kStartLimit);
    } catch (...) {
        failure = std::current_exception();
    }
    // Forgotten exactly once on every way out after the core accepted the task.
    m_bindings.forgetNativeTunStart(task);
    if (failure)
        std::rethrow_exception(failure);

    const QString taskText = QString::number(task);
    if (status == 1) {
        appLog(kDesktopTunLog + QStringLiteral("startNativeTunAsync(task=") + taskText + QStringLiteral(") succeeded after ")
            + QString::number((Clock::instance().monotonicNow() - started).count()) + QStringLiteral("ms"));
        co_return 0;
    }
    if (status != 0) {
        QString error;
        if (status == -1)
            error = m_bindings.lastError().value_or(QString());
        else if (status == -2)
            error = QStringLiteral("invalid task_id (forgotten or never accepted)");
        recordFailure(error.isEmpty() ? QStringLiteral("TUN async start failed (status=") + QString::number(status) + QLatin1Char(')')
                                      : QStringLiteral("TUN async start failed: ") + error);
        appLog(kDesktopTunLog + QStringLiteral("startNativeTunAsync(task=") + taskText + QStringLiteral(") terminal status=")
            + QString::number(status) + QStringLiteral(", last_error=") + error);
        co_return -1;
    }
    recordFailure(QStringLiteral("TUN startup polling timed out after 30s (async path; cleanup requested)"));
    appLog(kDesktopTunLog + QStringLiteral("startNativeTunAsync polling timed out after 30s for task=") + taskText
        + QStringLiteral("; full Core stop required"));
    m_host.recordCoreFailure(QStringLiteral("async TUN status never reached terminal within 30s for ") + endpointOf(node),
        QStringLiteral("native_tun_start_timeout"));
    co_return -1;
}

void DesktopTun::attachControlPlaneListeners()
{
    detachControlPlaneListeners();
    struct Slot {
        TunBypassSources::ControlPlane source;
        std::optional<int>* id;
        const char* name;
        const char* failure;
    };
    const Slot listenerSlots[] = {
        { TunBypassSources::ControlPlane::middleware, &m_state.middlewareListener, "MiddlewareManager",
            "Bypass reconcile: failed to install MiddlewareManager listener: " },
        { TunBypassSources::ControlPlane::apiDomain, &m_state.apiDomainListener, "ApiDomainManager",
            "Bypass reconcile: failed to install ApiDomainManager listener: " },
        { TunBypassSources::ControlPlane::apiTransport, &m_state.apiRealityListener, "ApiRealityService",
            "Bypass reconcile: failed to install API REALITY entry listener: " },
    };
    TunBypassUpkeep* upkeep = &m_upkeep;
    for (const Slot& slot : listenerSlots) {
        const QString name = QString::fromLatin1(slot.name);
        try {
            *slot.id = m_sources.addChangeListener(slot.source, [upkeep, name] { upkeep->scheduleBypassRetry(name); });
        } catch (const std::exception& error) {
            appLog(kDesktopTunLog + QString::fromLatin1(slot.failure) + systemNetErrorText(error));
            slot.id->reset();
        }
    }
}

void DesktopTun::detachControlPlaneListeners()
{
    const std::pair<TunBypassSources::ControlPlane, std::optional<int>*> registered[] = {
        { TunBypassSources::ControlPlane::middleware, &m_state.middlewareListener },
        { TunBypassSources::ControlPlane::apiDomain, &m_state.apiDomainListener },
        { TunBypassSources::ControlPlane::apiTransport, &m_state.apiRealityListener },
    };
    for (const auto& [source, id] : registered) {
        if (*id) {
            try {
                m_sources.removeChangeListener(source, **id);
            } catch (const std::exception&) {
            }
            id->reset();
        }
    }
}

void DesktopTun::resetTunBypassState()
{
    m_state.bypassRetryTimer.cancel();
    detachControlPlaneListeners();
    ++m_state.tunSessionGeneration;
    m_state.tunLifecycleGeneration.reset();
    m_state.appliedBypass.reset();
    m_state.nodeBypass.reset();
    m_state.controlPlaneBypass.reset();
    m_state.bypassRetryCount = 0;
}
