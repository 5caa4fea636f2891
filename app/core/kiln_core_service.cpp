#include "app/core/kiln_core_service.h"

#include "app/api/deployment_values.h"
#include "app/core/core_document_readers.h"
#include "app/core/core_failure_texts.h"
#include "app/core/core_path_resolver.h"
#include "app/core/cored_traffic_rate.h"
#include "app/core/egress_scope.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/core/outbound_chain_capability.h"
#include "app/core/pending_tun_reconnect.h"
#include "app/core/routing_capability.h"
#include "app/log/breadcrumbs.h"
#include "app/log/log_redaction.h"
#include "app/log/log_text.h"
#include "app/log/secure_logger.h"
#include "app/nodes/core_outbounds.h"
#include "app/nodes/node_identity.h"
#include "app/platform/platform_services.h"
#include "app/platform/process_memory.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/storage/settings_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr qint64 kGiB = 1024LL * 1024 * 1024;
constexpr qint64 kMemoryLogThreshold = kGiB;
constexpr qint64 kMemoryHardLimit = 3 * kGiB;

QString mib(qint64 bytes)
{
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1);
}

// Releases the connection lock when a coroutine leaves, whichever way it leaves.
class ConnectionLockRelease {
public:
    explicit ConnectionLockRelease(KilnCoreService& service)
        : m_service(service)
    {
    }
    ~ConnectionLockRelease() { m_service.releaseConnectionLock(); }
    ConnectionLockRelease(const ConnectionLockRelease&) = delete;
    ConnectionLockRelease& operator=(const ConnectionLockRelease&) = delete;

private:
    KilnCoreService& m_service;
};

// Waits while held() names a holder, then install()s the caller as the holder.
QCoro::Task<void> acquireTask(std::function<std::optional<Future<void>>()> held, std::function<void()> install)
{
    for (;;) {
        std::optional<Future<void>> current = held();
        if (!current)
            break;
        co_await *current;
    }
    install();
}

// {"R": section}, as the core's hot reload takes it. (Built outside the coroutines: g++ 12
// miscompiles brace-initialised JSON with literal keys inside a coroutine body.)
QString routingReloadDocument(const Json& section)
{
    Json document = Json::object();
    document["R"] = section;
    return compactJsonText(document);
}

// Whether the core counts as stopped after zyn_end answered code. A stop that reports
// success while the core still reads busy is not a stop: the cleanup stays pending and
// retries until the lifecycle reads idle.
bool coreStoppedAfter(const KilnFfiBindings& bindings, bool loaded, int code)
{
    if (!loaded)
        return true;
    std::optional<int> lifecycle;
    try {
        lifecycle = bindings.lifecycleState();
    } catch (...) {
    }
    if (code == 0) {
        const bool stopped = !lifecycle || *lifecycle == 0;
        if (!stopped)
            appLog(QStringLiteral("[KilnCore] zyn_end reported success while lifecycle=") + num(*lifecycle)
                + QStringLiteral("; keeping the cleanup pending until the core reads idle"));
        return stopped;
    }
    if (lifecycle)
        return *lifecycle == 0;
    try {
        return !bindings.isRunning();
    } catch (...) {
        return false;
    }
}

} // namespace

KilnCoreService::KilnCoreService(KilnCoreNeighbours neighbours, CoredTrafficRate* trafficRate, QObject* parent)
    : QObject(parent)
    , m_n(std::move(neighbours))
    , m_trafficRate(trafficRate)
    , m_random(std::random_device {}())
    , m_logBridge(*m_n.secureLogger, [this](const QString& line) {
        checkFakeIpCollision(line);
        appLog(QStringLiteral("[CoreText] ") + line);
    })
{
    // One subscription for the life of the service: the core's own log follows the session.
    m_secureLoggerSubscription = connect(m_n.secureLogger, &SecureLogger::enabledChanged, this,
        [this](bool enabled) { spawn(syncCoreFileLogging(enabled, enabled), QStringLiteral("core file logging sync")); });
    m_n.diagnostics->setRuntimeModeSnapshotProvider([this] { return runtimeModeSnapshot(); });
}

KilnCoreService::~KilnCoreService()
{
    // Timers first, so none fires into a half-destroyed service; then the watcher's worker.
    m_runtimePollTimer.cancel();
    m_runtimeCheckTimer.cancel();
    m_memorySamplerTimer.cancel();
    m_mirelPollTimer.cancel();
    m_cleanupRetryTimer.cancel();
    m_network.bypassRetryTimer.cancel();
    m_lanes.laneMonitorTimer.cancel();
    m_coreFaultWatcher.reset();
    m_n.diagnostics->setRuntimeModeSnapshotProvider({});
}

namespace {

KilnCoreNeighbours (*processNeighbours)() = nullptr;

} // namespace

void KilnCoreService::setProcessNeighbours(KilnCoreNeighbours (*make)())
{
    processNeighbours = make;
}

KilnCoreService& KilnCoreService::instance()
{
    static KilnCoreService* service = [] {
        if (!processNeighbours)
            throw AppError(QStringLiteral("state"), QStringLiteral("the core service's neighbours were not installed"));
        return new KilnCoreService(processNeighbours(), &CoredTrafficRate::instance());
    }();
    return *service;
}

// --- Flags -----------------------------------------------------------------------------

void KilnCoreService::setConnected(bool value)
{
    if (value == m_connected)
        return;
    m_connected = value;
    emit connectedChanged(value);
}

void KilnCoreService::setConnecting(bool value)
{
    if (value == m_connecting)
        return;
    m_connecting = value;
    emit connectingChanged(value);
    if (!value)
        releaseSessionKeptForRecovery();
}

void KilnCoreService::setFailClosed(bool value)
{
    if (value == m_failClosed)
        return;
    m_failClosed = value;
    emit failClosedChanged(value);
}

void KilnCoreService::clearFailClosed(const QString& reason)
{
    if (!m_failClosed)
        return;
    m_failClosed = false;
    emit failClosedChanged(false);
    appLog(QStringLiteral("[KilnCore] fail-closed cleared: ") + reason);
}

// --- The connection ----------------------------------------------------------------------

bool KilnCoreService::replaceCurrentNode(std::optional<ServerNode> node)
{
    if (node == m_connection.currentNode)
        return false;
    m_connection.currentNode = std::move(node);
    return true;
}

void KilnCoreService::beginUserConnect(const ServerNode& node)
{
    ++m_connection.connectGeneration;
    m_connection.lastRequestedNode = node;
    setConnecting(false);
}

void KilnCoreService::beginUserDisconnect()
{
    ++m_connection.connectGeneration;
    clearFailClosed(QStringLiteral("user disconnect"));
    setConnecting(false);
}

void KilnCoreService::lockListenerPorts(int socksPort, int httpPort)
{
    m_connection.socksPort = socksPort;
    m_connection.httpPort = httpPort;
}

void KilnCoreService::adoptStartedSession(const StartedSession& session)
{
    if (!session.recovery) {
        m_connection.recoveryAttempts = 0;
        setConnecting(false);
    }
    const bool nodeChanged = replaceCurrentNode(session.currentNode);
    m_connection.dialNode = session.dialNode;
    m_connection.connectionSessionId = session.sessionId;
    m_connection.activeOutboundTag = QStringLiteral("p0");
    clearFailClosed(QStringLiteral("tunnel restored"));
    resetTrafficBaseline();
    startRuntimeMonitors();
    m_connection.tunnelMode = session.tunnelMode;
    if (nodeChanged)
        emit currentNodeChanged(m_connection.currentNode);
}

void KilnCoreService::markConnected(RouteMode appliedRouteMode, bool chainExitActive, QString configJson)
{
    m_connection.appliedRouteMode = appliedRouteMode;
    m_connection.chainExitActive = chainExitActive;
    m_connection.activeConfigJson = std::move(configJson);
    m_connection.acceptedRoutingSnapshot.reset();
    m_connection.unexpectedStopReported = false;
    m_lastError.reset();
    setConnected(true);
}

void KilnCoreService::dropFailedSession()
{
    // A pending cleanup still owns the session: it is reset when the cleanup is confirmed.
    if (!m_cleanupPending) {
        m_n.egress->clearLaneSplit();
        const bool nodeChanged = replaceCurrentNode(std::nullopt);
        m_connection.dialNode.reset();
        m_connection.connectionSessionId.reset();
        m_connection.acceptedRoutingSnapshot.reset();
        m_connection.activeOutboundTag = QStringLiteral("p0");
        if (nodeChanged)
            emit currentNodeChanged(m_connection.currentNode);
    }
    resetTrafficBaseline();
    markSystemProxyHealthy();
}

void KilnCoreService::adoptSwitchedNode(const ServerNode& node, const QString& sessionId)
{
    const bool nodeChanged = replaceCurrentNode(node);
    m_connection.dialNode = node;
    m_connection.connectionSessionId = sessionId;
    if (nodeChanged)
        emit currentNodeChanged(m_connection.currentNode);
}

void KilnCoreService::adoptLaneSwitch(
    const ServerNode& currentNode, const ServerNode& dialNode, const std::optional<QString>& sessionId, QString configJson)
{
    const bool nodeChanged = replaceCurrentNode(currentNode);
    m_connection.dialNode = dialNode;
    if (sessionId)
        m_connection.connectionSessionId = sessionId;
    m_connection.activeConfigJson = std::move(configJson);
    m_connection.activeOutboundTag = QStringLiteral("p0");
    m_connection.appliedRouteMode = m_connection.requestedRouteMode;
    if (nodeChanged)
        emit currentNodeChanged(m_connection.currentNode);
}

void KilnCoreService::adoptTransactionalSwitch(const ServerNode& current, const ServerNode& dial, const std::optional<QString>& sessionId)
{
    const bool nodeChanged = replaceCurrentNode(current);
    m_connection.dialNode = dial;
    if (sessionId)
        m_connection.connectionSessionId = sessionId;
    m_connection.activeOutboundTag = QStringLiteral("p0");
    m_lastError.reset();
    resetLivenessState();
    if (nodeChanged)
        emit currentNodeChanged(m_connection.currentNode);
}

void KilnCoreService::markEgressReady(qint64 sessionGeneration, const QString& airportId)
{
    m_lanes.startupRecoveryComplete = true;
    m_lanes.startupRecoverySessionGeneration = sessionGeneration;
    m_lanes.startupRecoveryAirportId = airportId.trimmed();
}

qint64 KilnCoreService::sessionGeneration() const
{
    return m_n.session->sessionGeneration();
}

QString KilnCoreService::airportIdOrDefault() const
{
    const QString airport = m_n.session->airportId().trimmed();
    return airport.isEmpty() ? DeploymentValues::defaultAirportId() : airport;
}

int KilnCoreService::beginRecoveryRun()
{
    m_connection.recoveryInProgress = true;
    setConnecting(true);
    return ++m_connection.recoveryAttempts;
}

void KilnCoreService::endRecoveryRun()
{
    m_connection.recoveryInProgress = false;
    releaseSessionKeptForRecovery();
}

void KilnCoreService::releaseSessionKeptForRecovery()
{
    // finalizeDisconnected keeps the session while a recovery runs, so that the recovery can
    // reconnect it. Once nothing is connected, nothing reconnects or holds the connection lock
    // (a connect in flight owns the session it is building) and no cleanup is pending (its
    // confirmation resets the session itself), it is nobody's.
    if (m_connected || m_connecting || m_connection.recoveryInProgress || m_connectionLock || m_cleanupPending)
        return;
    const bool nodeChanged = replaceCurrentNode(std::nullopt);
    m_connection.dialNode.reset();
    m_connection.currentNodeKey.reset();
    m_connection.connectionSessionId.reset();
    m_connection.recoveryAttempts = 0;
    if (nodeChanged)
        emit currentNodeChanged(m_connection.currentNode);
}

// --- The runtime monitors ---------------------------------------------------------------

int KilnCoreService::startLivenessProbe()
{
    m_monitors.livenessProbeRunning = true;
    return m_monitors.livenessGeneration;
}

void KilnCoreService::finishLivenessProbe(int generation)
{
    if (m_monitors.livenessGeneration == generation)
        m_monitors.livenessProbeRunning = false;
}

void KilnCoreService::resetLivenessState()
{
    m_monitors.livenessTickCounter = 0;
    m_monitors.healthyTickCount = 0;
    m_monitors.livenessFailures = 0;
    m_monitors.expeditedProbeReason.reset();
    // A probe still out belongs to the old generation and can no longer clear the flag.
    m_monitors.livenessProbeRunning = false;
    m_monitors.livenessGeneration += 1;
}

// --- The desktop network ----------------------------------------------------------------

void KilnCoreService::setSystemProxyDegraded(bool degraded, std::optional<QString> reason)
{
    const bool changed = degraded != m_network.systemProxyDegraded;
    m_network.systemProxyDegraded = degraded;
    m_network.systemProxyDegradedReason = std::move(reason);
    if (changed)
        emit systemProxyDegradedChanged(degraded);
}

void KilnCoreService::markSystemProxyHealthy()
{
    setSystemProxyDegraded(false, std::nullopt);
}

void KilnCoreService::markSystemProxyDegraded(const QString& reason)
{
    setSystemProxyDegraded(true, reason);
}

void KilnCoreService::addLatencyBatchBypass(const QSet<QString>& addresses)
{
    QSet<QString> extras = m_network.latencyBatchBypass.value_or(QSet<QString>());
    extras.unite(addresses);
    m_network.latencyBatchBypass = extras;
}

void KilnCoreService::removeLatencyBatchBypass(const QSet<QString>& addresses)
{
    const QSet<QString> remaining = m_network.latencyBatchBypass.value_or(QSet<QString>()) - addresses;
    if (remaining.isEmpty())
        m_network.latencyBatchBypass.reset();
    else
        m_network.latencyBatchBypass = remaining;
}

bool KilnCoreService::ffiLoaded() const
{
    return m_n.bindings->isInitialized();
}

Future<void> KilnCoreService::acquireConnectionLock()
{
    return toFuture(acquireTask(
        [this]() -> std::optional<Future<void>> {
            if (!m_connectionLock)
                return std::nullopt;
            return m_connectionLock->future();
        },
        [this] { m_connectionLock = Completer<void>(); }));
}

void KilnCoreService::releaseConnectionLock()
{
    if (!m_connectionLock)
        return;
    Completer<void> held = *m_connectionLock;
    m_connectionLock.reset();
    held.complete();
    releaseSessionKeptForRecovery();
}

// --- Initialisation --------------------------------------------------------------------

Future<bool> KilnCoreService::ensureInitialized()
{
    if (m_initialized)
        return Future<bool>::ready(true);
    // Single flight: a second caller joins the run in flight instead of setting up the
    // core a second time underneath it.
    if (m_initializing)
        return *m_initializing;
    Future<bool> run = toFuture(ensureInitializedTask());
    if (run.isReady())
        return run;
    m_initializing = run;
    run.onReady([this, run] {
        if (m_initializing && m_initializing->sameAs(run))
            m_initializing.reset();
    });
    return run;
}

QString KilnCoreService::dataDirectoryCandidate() const
{
    try {
        const QDir exe(m_n.paths.executableDir);
        const QString first = exe.filePath(QStringLiteral("data/ui_assets/assets/bin"));
        if (QFileInfo(first).isDir())
            return first;
        const QString second = exe.filePath(QStringLiteral("data/zyn-rt"));
        if (QFileInfo(second).isDir())
            return second;
        return QDir(m_n.paths.workingDir).filePath(QStringLiteral("assets/bin"));
    } catch (...) {
        return m_n.paths.workingDir;
    }
}

QCoro::Task<bool> KilnCoreService::ensureInitializedTask()
{
    if (m_initialized)
        co_return true;
    const bool loaded = co_await m_n.bindings->initialize();
    if (!loaded) {
        appLog(QStringLiteral("[KilnCore] Failed to load Kiln FFI library"));
        m_lastError = QStringLiteral("Failed to load Kiln core library");
        co_return false;
    }
    KilnFfiBindings& core = *m_n.bindings;

    const QString source = dataDirectoryCandidate();
    QString dataDir = source;
    std::exception_ptr mirrorError;
    try {
        Future<QString> mirroring = CorePathResolver::mirrorDataDir(source, QDir(m_n.paths.appDataDir).filePath(QStringLiteral("zyn-rt")));
        dataDir = co_await mirroring;
    } catch (...) {
        mirrorError = std::current_exception();
    }
    if (mirrorError) {
        appLog(QStringLiteral("[KilnCore] Failed to mirror data dir to writable location (") + describeException(mirrorError)
            + QStringLiteral(") — falling back to bundled path (core file logging may be disabled on Windows under Program Files)"));
        dataDir = source;
    }

    m_logBridge.setLogPath(QDir(dataDir).filePath(QStringLiteral("logs/zyncore.log")));
    appLog(QStringLiteral("[KilnCore] Data directory: ") + dataDir);
    appLog(QStringLiteral("[KilnCore] Core log level: warning"));
    appLog(QStringLiteral("[KilnCore] Core text log file: ") + m_logBridge.logPath());

    if (core.exports().zyn_set_crash_dir) {
        try {
            const QString crashDir = co_await m_n.diagnostics->nativeCrashDir();
            const int rc = core.setCrashDir(crashDir);
            if (rc != 0)
                appLog(QStringLiteral("[KilnCore] setCrashDir returned ") + num(rc) + QStringLiteral(" — core crash dumps may be lost"));
        } catch (...) {
            appLog(QStringLiteral("[KilnCore] setCrashDir failed: ") + describeException(std::current_exception()));
        }
    }

    const Duration setupStarted = Clock::instance().monotonicNow();
    const int setup = core.init(dataDir);
    appLog(QStringLiteral("[KilnCore.bench] zyn_setup duration_ms=") + num((Clock::instance().monotonicNow() - setupStarted).count())
        + QStringLiteral(" result=") + num(setup) + QStringLiteral(" dat_dir=") + dataDir);
    if (setup != 0) {
        appLog(QStringLiteral("[KilnCore] Kiln runtime initialization failed"));
        m_lastError = QStringLiteral("Kiln runtime initialization failed");
        co_return false;
    }
    m_initialized = true;

    if (core.supportsTransactionalEgress()) {
        try {
            const std::optional<AccountScope> scope = co_await resolveAccountScope();
            if (scope) {
                co_await m_n.egress->configureAccountScope(*scope);
                m_lanes.accountScope = scope;
            }
        } catch (...) {
            m_lanes.startupRecoveryComplete = false;
            appLog(QStringLiteral("[KilnCore] Transactional egress configure failed: ") + describeException(std::current_exception()));
        }
    }

    Future<void> syncing = syncCoreFileLogging(m_n.secureLogger->isActive(), true);
    co_await syncing;

    QString version = QStringLiteral("unknown");
    try {
        version = core.coreVersion();
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] query core binary version error: ") + describeException(std::current_exception()));
    }
    appLog(QStringLiteral("[KilnCore] Kiln core version: ") + version);

    if (!kernelCapabilities(true))
        appLog(QStringLiteral("[KilnCore] Runtime capability contract FFI is not available"));

    CoreDiagnosticsPort::AcknowledgeFlows acknowledge;
    if (core.exports().hasFlowAcknowledgement())
        acknowledge = [this](const QStringList& keys) { return acknowledgeFlows(keys); };
    m_n.diagnostics->bindFlowUploader([this](int limit) { return pendingFlowsJson(limit); }, acknowledge, version);
    co_return true;
}

Future<std::optional<AccountScope>> KilnCoreService::resolveAccountScope()
{
    return toFuture(resolveAccountScopeTask());
}

QCoro::Task<std::optional<AccountScope>> KilnCoreService::resolveAccountScopeTask()
{
    const std::optional<QString> account = m_n.session->accountHash();
    QString tenant = m_n.session->airportId().trimmed();
    if (tenant.isEmpty())
        tenant = QStringLiteral("AIRPORT_3B71E9D04A62");
    if (!account || account->isEmpty())
        co_return std::nullopt;
    const QString device = m_n.session->deviceId().trimmed();
    if (device.isEmpty())
        co_return std::nullopt;
    AccountScope scope;
    scope.deviceId = device;
    scope.accountScope = EgressScope::accountScope(*account, device);
    scope.airportScope = EgressScope::airportScope(tenant, device);
    scope.scopeId = EgressScope::scopeId(scope.accountScope, scope.airportScope, EgressScope::installationScope(device));
    co_return scope;
}

std::optional<QString> KilnCoreService::coreVersionOf(const std::optional<Json>& document)
{
    return CoreDocument::optionalText(CoreDocument::member(document, "core_version"));
}

std::optional<QString> KilnCoreService::coreVersion() const
{
    if (auto version = coreVersionOf(m_runtimeStatusCache))
        return version;
    return coreVersionOf(m_capabilitiesCache);
}

std::optional<QString> KilnCoreService::queryCoreBinaryVersion()
{
    if (!ffiLoaded())
        return std::nullopt;
    try {
        const Json text = toJson(m_n.bindings->coreVersion());
        const std::optional<QString> version = CoreDocument::optionalText(&text);
        if (!version || *version == QLatin1String("unknown"))
            return std::nullopt;
        return version;
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] query core binary version error: ") + describeException(std::current_exception()));
        return std::nullopt;
    }
}

// --- Runtime status and contract -------------------------------------------------------

std::optional<Json> KilnCoreService::runtimeStatus()
{
    if (ffiLoaded()) {
        const std::optional<Json> doc = m_n.bindings->queryRuntimeStatus();
        if (doc) {
            m_runtimeStatusCache = doc;
            checkRuntimeContract(*doc, QStringLiteral("desktop-runtime-status"));
        }
    }
    return m_runtimeStatusCache;
}

void KilnCoreService::checkRuntimeContract(const Json& document, const QString& source, bool force)
{
    const std::optional<qint64> contract = CoreDocument::optionalInt(CoreDocument::member(document, "contract_version"));
    const std::optional<qint64> minClient = CoreDocument::optionalInt(CoreDocument::member(document, "minimum_client_contract_version"));
    const QString core = CoreDocument::optionalText(CoreDocument::member(document, "core_version")).value_or(QStringLiteral("unknown"));
    auto orDash = [](const std::optional<qint64>& v) { return v ? num(*v) : QStringLiteral("-"); };
    const QString summary = source + QLatin1Char('|') + orDash(contract) + QLatin1Char('|') + orDash(minClient) + QLatin1Char('|') + core;
    if (!force && m_lastContractSummary == summary)
        return;
    m_lastContractSummary = summary;
    const QString expected = num(kClientContractVersion);
    if (contract && *contract < kClientContractVersion)
        appLog(QStringLiteral("[KilnCore] Runtime contract is older than expected: source=") + source + QStringLiteral(" contract=")
            + num(*contract) + QStringLiteral(" expected=") + expected + QStringLiteral(" minClient=") + orDash(minClient)
            + QStringLiteral(" core=") + core);
    else if (!minClient || *minClient <= kClientContractVersion)
        appLog(QStringLiteral("[KilnCore] Runtime contract: source=") + source + QStringLiteral(" contract=") + orDash(contract)
            + QStringLiteral(" minClient=") + orDash(minClient) + QStringLiteral(" core=") + core);
    else
        appLog(QStringLiteral("[KilnCore] Kernel requires client contract v") + num(*minClient)
            + QStringLiteral(", this build only implements v") + expected + QStringLiteral(" — features may be degraded: source=") + source
            + QStringLiteral(" contract=") + orDash(contract) + QStringLiteral(" core=") + core);
}

Json KilnCoreService::runtimeModeSnapshot() const
{
    Json snapshot = Json::object();
    snapshot["protocol"] = m_connection.currentNode ? toJson(m_connection.currentNode->protocol()) : Json("none");
    snapshot["route_mode"] = toJson(routeModeName(m_connection.requestedRouteMode));
    snapshot["tunnel_mode"] = toJson(storedTunnelModeText(m_connection.tunnelMode));
    snapshot["tunnel_running"] = m_connected;
    return snapshot;
}

// --- Capabilities ----------------------------------------------------------------------

std::optional<Json> KilnCoreService::kernelCapabilities(bool log, bool fallbackToCached)
{
    if (m_n.bindings->isInitialized()) {
        const std::optional<Json> doc = m_n.bindings->queryCapabilities();
        if (doc) {
            m_capabilitiesCache = doc;
            checkRuntimeContract(*doc, QStringLiteral("desktop-capabilities"), log);
            if (log)
                appLog(QStringLiteral("[KilnCore] Kernel capabilities: ") + compactJsonText(*doc));
            m_n.routing->geoDiagCheck(*doc);
            return doc;
        }
    }
    return fallbackToCached ? m_capabilitiesCache : std::nullopt;
}

QList<InboundListener> KilnCoreService::inboundListeners()
{
    QList<InboundListener> listeners;
    try {
        const std::optional<Json> doc = m_n.bindings->queryCapabilities();
        const Json* family = CoreDocument::member(doc, "inbound_family");
        const Json* active = family ? CoreDocument::member(*family, "active_listeners") : nullptr;
        if (active && active->is_array())
            for (const Json& item : *active)
                if (auto listener = InboundListener::fromJson(item))
                    listeners << *listener;
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] Failed to read inbound_family capabilities: ") + describeException(std::current_exception()));
        return {};
    }
    return listeners;
}

namespace {

std::optional<QString> slotText(const CoreSessionPort::SubscriptionSlot& slot, const std::optional<QString>& accountText, const char* key,
    const char* alternateKey, std::optional<QString> (*normalise)(const Json*))
{
    if (slot.holdsAccountSubscription) {
        if (!accountText)
            return std::nullopt;
        const QString trimmed = accountText->trimmed();
        return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    }
    if (!slot.reply || !slot.reply->is_object())
        return std::nullopt;
    const Json* value = CoreDocument::member(*slot.reply, key);
    if (!value)
        value = CoreDocument::member(*slot.reply, alternateKey);
    return normalise(value);
}

} // namespace

std::optional<QString> KilnCoreService::tlsClientHelloSpecs() const
{
    const CoreSessionPort::SubscriptionSlot slot = m_n.session->subscriptionSlot();
    return slotText(slot, slot.tlsClientHelloSpecs, "tls_clienthello_specs", "tlsClientHelloSpecs", &tlsClientHelloSpecsText);
}

std::optional<QString> KilnCoreService::h2Profiles() const
{
    const CoreSessionPort::SubscriptionSlot slot = m_n.session->subscriptionSlot();
    return slotText(slot, slot.h2Profile, "h2_profiles", "h2Profiles", &h2ProfilesText);
}

// --- Monitors --------------------------------------------------------------------------

void KilnCoreService::startRuntimeMonitors()
{
    cancelSessionTimers();
    m_monitors.livenessGeneration += 1;
    m_monitors.livenessProbeRunning = false;
    m_monitors.livenessTickCounter = 0;
    m_monitors.healthyTickCount = 0;
    m_monitors.livenessFailures = 0;
    m_monitors.expeditedProbeReason.reset();
    m_runtimePollTimer = Clock::instance().periodic(Duration(30000), this, [this] { healthPollTick(); });
    const KilnFfiBindings& core = *m_n.bindings;
    if (core.isInitialized() && core.exports().tunHealthWaitAvailable && core.libraryPath()) {
        if (!m_coreFaultWatcher || m_coreFaultWatcher->done().isReady())
            m_coreFaultWatcher = std::make_unique<CoreFaultWatcher>(
                *core.libraryPath(), [this] { scheduleImmediateRuntimeCheck(); },
                [](const QString& error) {
                    appLog(QStringLiteral("[KilnCore] TUN notifications unavailable; polling retained: ") + error);
                });
        m_coreFaultWatcher->start();
    }
    scheduleImmediateRuntimeCheck();
}

void KilnCoreService::cancelSessionTimers()
{
    m_n.network->stopSystemProxyWatchdog();
    m_runtimePollTimer.cancel();
    m_runtimePollTimer = TimerHandle();
    m_n.egress->resetLaneSession();
    stopLaneMonitor();
    m_lanes.lanePins.clear();
    m_lanes.laneDecisionKeys.clear();
    m_runtimeCheckTimer.cancel();
    m_runtimeCheckTimer = TimerHandle();
}

void KilnCoreService::scheduleImmediateRuntimeCheck()
{
    if (m_runtimePollTimer.isActive() && !m_runtimeCheckTimer.isActive())
        m_runtimeCheckTimer = Clock::instance().singleShot(Duration(0), this, [this] { runDeferredCheck(); });
}

void KilnCoreService::runDeferredCheck()
{
    m_runtimeCheckTimer = TimerHandle();
    if (!m_runtimePollTimer.isActive())
        return;
    if (m_connectionLock || m_connection.recoveryInProgress) {
        m_runtimeCheckTimer = Clock::instance().singleShot(Duration(250), this, [this] { runDeferredCheck(); });
        return;
    }
    spawn(checkRuntimeHealth(), QStringLiteral("deferred runtime check"));
}

void KilnCoreService::healthPollTick()
{
    Future<bool> check = checkRuntimeHealth();
    QPointer<KilnCoreService> self(this);
    check.onReady([self, check] {
        if (!self || check.hasError() || !check.result())
            return;
        MonitorState& m = self->m_monitors;
        m.livenessTickCounter += 1;
        m.healthyTickCount += 1;
        if (m.healthyTickCount == 1 || m.healthyTickCount == 2 || m.livenessTickCounter >= 4) {
            m.livenessTickCounter = 0;
            self->probeLiveness();
        }
    });
}

Future<bool> KilnCoreService::checkRuntimeHealth()
{
    if (!m_runtimePollTimer.isActive() || !ffiLoaded() || !m_connected || m_connectionLock || m_connection.recoveryInProgress)
        return Future<bool>::ready(false);
    bool running = false;
    try {
        running = m_n.bindings->isRunning();
    } catch (...) {
        return Future<bool>::ready(false);
    }
    if (!running) {
        appLog(QStringLiteral("[KilnCore] Core engine stopped unexpectedly"));
        recoverFromCoreFailure(QStringLiteral("zyn_state_stopped"), std::nullopt, true);
        return Future<bool>::ready(false);
    }
    if (m_connection.tunnelMode == TunnelMode::tun && m_network.nativeTunActive) {
        std::optional<Json> status;
        try {
            status = runtimeStatus();
        } catch (...) {
            appLog(QStringLiteral("[KilnCore] TUN runtime status unavailable: ") + describeException(std::current_exception()));
            return Future<bool>::ready(true);
        }
        if (const std::optional<QString> problem = CoreDocument::tunDataPlaneProblem(status)) {
            appLog(QStringLiteral("[KilnCore] TUN data plane failed: ") + *problem);
            recoverFromCoreFailure(QStringLiteral("tun_data_plane_failed"), problem, true);
            return Future<bool>::ready(false);
        }
    }
    return Future<bool>::ready(true);
}

void KilnCoreService::expediteLivenessProbe()
{
    if (!m_connected || !m_runtimePollTimer.isActive())
        return;
    appLog(QStringLiteral("[KilnCore] expedited liveness probe requested (system-wake)"));
    m_monitors.expeditedProbeReason = QStringLiteral("system-wake");
    m_monitors.livenessTickCounter = 4;
}

void KilnCoreService::startMemoryWatchdog(const ServerNode& node)
{
    m_memorySamplerTimer.cancel();
    m_network.memoryOverLimitSamples = 0;
    m_network.memoryHardLimitHit = false;
    m_network.fakeIpCollision = false;
    checkTunMemory(node);
    m_memorySamplerTimer = Clock::instance().periodic(Duration(15000), this, [this, node] { checkTunMemory(node); });
}

void KilnCoreService::stopMemoryWatchdog()
{
    m_memorySamplerTimer.cancel();
    m_memorySamplerTimer = TimerHandle();
    m_network.memoryOverLimitSamples = 0;
    m_network.memoryHardLimitHit = false;
    m_network.fakeIpCollision = false;
}

void KilnCoreService::checkTunMemory(const ServerNode& node)
{
    if (!m_connected || m_connection.tunnelMode != TunnelMode::tun || !m_network.nativeTunActive || m_network.memoryHardLimitHit)
        return;
    const std::optional<qint64> rss = m_n.memory->residentSetBytes();
    if (!rss)
        return;
    if (*rss < kMemoryLogThreshold) {
        m_network.memoryOverLimitSamples = 0;
        return;
    }
    const QString platform = QString::fromLatin1(kHostPlatformName);
    appLog(QStringLiteral("[KilnCore] TUN memory watchdog: rss=") + mib(*rss) + QStringLiteral("MB platform=") + platform
        + QStringLiteral(" protocol=") + node.protocol());
    if (*rss < kMemoryHardLimit) {
        m_network.memoryOverLimitSamples = 0;
        return;
    }
    m_network.memoryOverLimitSamples += 1;
    if (m_network.memoryOverLimitSamples < 2)
        return;
    m_network.memoryHardLimitHit = true;
    const QString message = QStringLiteral("TUN memory usage exceeded ") + mib(*rss)
        + QStringLiteral("MB; disconnected to protect the system from an out-of-memory condition.");
    m_lastError = message;
    Json extra = Json::object();
    extra["rss_bytes"] = *rss;
    extra["rss_mb"] = double(*rss) / (1024.0 * 1024.0);
    extra["hard_limit_bytes"] = kMemoryHardLimit;
    extra["platform"] = kHostPlatformName;
    extra["route_mode"] = toJson(routeModeName(m_connection.requestedRouteMode));
    extra["tunnel_mode"] = toJson(storedTunnelModeText(m_connection.tunnelMode));
    extra["protocol"] = toJson(node.protocol());
    m_n.diagnostics->recordCrash(QStringLiteral("tun_memory_hard_limit"), message, QString(), extra);
    appLog(QStringLiteral("[KilnCore] ") + message);
    spawn(disconnectByUser(), QStringLiteral("memory hard limit disconnect"));
}

Duration KilnCoreService::mirelDelay(bool firstRun)
{
    auto jitter = [this](qint64 boundMs) {
        // Full jitter: uniform between zero and the bound, in whole microseconds.
        std::uniform_int_distribution<qint64> draw(0, boundMs * 1000);
        return Duration(draw(m_random) / 1000);
    };
    if (firstRun)
        return jitter(60000);
    switch (m_monitors.mirelFailures) {
    case 0:
        return Duration(60000);
    case 1:
        return jitter(120000);
    case 2:
        return jitter(240000);
    default:
        return jitter(600000);
    }
}

void KilnCoreService::startMirelStatusPoll()
{
    m_mirelPollTimer.cancel();
    m_monitors.mirelPollGeneration += 1;
    m_monitors.mirelPollEnabled = false;
    if (ffiLoaded() && m_n.bindings->exports().hasMirel()) {
        m_monitors.mirelPollEnabled = true;
        m_monitors.mirelFailures = 0;
        scheduleMirelStatusPoll(m_monitors.mirelPollGeneration, true);
    }
}

void KilnCoreService::scheduleMirelStatusPoll(int generation, bool jitter)
{
    if (!m_monitors.mirelPollEnabled || generation != m_monitors.mirelPollGeneration)
        return;
    m_mirelPollTimer = Clock::instance().singleShot(mirelDelay(jitter), this, [this, generation] {
        m_mirelPollTimer = TimerHandle();
        m_monitors.mirelReportRunning = true;
        Future<bool> report;
        try {
            report = reportMirelEntryQuality();
        } catch (...) {
            report = Future<bool>::failed(std::current_exception());
        }
        QPointer<KilnCoreService> self(this);
        report.onReady([self, report, generation] {
            if (!self)
                return;
            self->m_monitors.mirelReportRunning = false;
            if (!self->m_monitors.mirelPollEnabled || generation != self->m_monitors.mirelPollGeneration)
                return;
            const bool ok = !report.hasError() && report.result();
            self->m_monitors.mirelFailures = ok ? 0 : std::min(self->m_monitors.mirelFailures + 1, 3);
            self->scheduleMirelStatusPoll(generation, false);
        });
    });
}

void KilnCoreService::stopMirelStatusPoll()
{
    m_monitors.mirelPollGeneration += 1;
    m_monitors.mirelPollEnabled = false;
    m_mirelPollTimer.cancel();
    m_mirelPollTimer = TimerHandle();
    m_monitors.mirelReportRunning = false;
}

void KilnCoreService::stopLaneMonitor()
{
    m_lanes.laneMonitorGeneration += 1;
    m_lanes.laneMonitorTimer.cancel();
    m_lanes.laneMonitorTimer = TimerHandle();
    m_lanes.laneTickRunning = false;
    m_lanes.laneMonitorTicks = 0;
}

// --- Core log bridge and flows ---------------------------------------------------------

Future<void> KilnCoreService::syncCoreFileLogging(bool enabled, bool restart)
{
    return toFuture(syncCoreFileLoggingTask(enabled, restart));
}

QCoro::Task<void> KilnCoreService::syncCoreFileLoggingTask(bool enabled, bool restart)
{
    if (!ffiLoaded() || !m_n.bindings->exports().zyn_set_file_log_enabled)
        co_return;
    try {
        if (!m_initialized) {
            // The initialisation ends by syncing the file log itself.
            const bool ready = co_await ensureInitialized();
            if (!ready || enabled == m_n.secureLogger->isActive())
                co_return;
        }
        const int rc = m_n.bindings->setCoreFileLogEnabled(enabled);
        if (rc != 0) {
            const std::optional<QString> error = m_n.bindings->lastError();
            if (error && !error->isEmpty())
                appLog(QStringLiteral("[KilnCore] Failed to update core file logging: ") + *error);
            co_return;
        }
        if (enabled) {
            startCoreLogBridge(restart);
        } else {
            stopCoreLogBridge();
            m_logBridge.reset();
            // The core's log is plain text; once the encrypted session is over it must not stay on disk.
            deleteCorePlainTextLog();
        }
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] Failed to sync core debug logging state: ") + describeException(std::current_exception()));
    }
}

void KilnCoreService::deleteCorePlainTextLog()
{
    const QString path = m_logBridge.logPath();
    if (!path.isEmpty() && QFileInfo::exists(path))
        QFile::remove(path);
}

std::optional<QString> KilnCoreService::fakeIpAnswerAddress(const QString& line)
{
    if (!line.contains(QLatin1String("Answered fake DNS query")))
        return std::nullopt;
    static const QRegularExpression pattern(QStringLiteral("\\bfake_ip=([0-9]{1,3}(?:\\.[0-9]{1,3}){3})\\b"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    const QString address = match.captured(1);
    if (address == QLatin1String("198.18.0.1") || address == QLatin1String("198.18.0.2"))
        return address;
    return std::nullopt;
}

void KilnCoreService::checkFakeIpCollision(const QString& line)
{
    if (!m_connected || m_connection.tunnelMode != TunnelMode::tun || !m_network.nativeTunActive || m_network.fakeIpCollision)
        return;
    const std::optional<QString> address = fakeIpAnswerAddress(line);
    if (!address)
        return;
    m_network.fakeIpCollision = true;
    const QString message = QStringLiteral("TUN fake-IP allocator assigned reserved address ") + *address
        + QStringLiteral("; disconnected to prevent a routing loop.");
    m_lastError = message;
    appLog(QStringLiteral("[KilnCore] ") + message + QStringLiteral(" line=\"") + line + QLatin1Char('"'));
    Json extra = Json::object();
    extra["reserved_fake_ip"] = toJson(*address);
    extra["platform"] = kHostPlatformName;
    extra["route_mode"] = toJson(routeModeName(m_connection.requestedRouteMode));
    extra["tunnel_mode"] = toJson(storedTunnelModeText(m_connection.tunnelMode));
    m_n.diagnostics->recordCrash(QStringLiteral("tun_fake_ip_gateway_collision"), message, line, extra);
    spawn(disconnectByUser(), QStringLiteral("fake-IP collision disconnect"));
}

std::optional<QString> KilnCoreService::recentFlowsJson(int limit)
{
    if (!ffiLoaded())
        return std::nullopt;
    const int clamped = std::clamp(limit, 1, 200);
    try {
        const std::optional<QString> text = m_n.bindings->queryRecentFlows(clamped);
        if (!text || text->isEmpty())
            return std::nullopt;
        Json doc = parseJsonOrThrow(text->toStdString());
        if (!doc.is_object())
            return std::nullopt;
        auto flows = doc.find("flows");
        if (flows != doc.end() && flows->is_array() && flows->size() > size_t(clamped)) {
            Json kept(flows->end() - clamped, flows->end());
            *flows = std::move(kept);
        }
        return compactJsonText(doc);
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] recentFlowsJson parse error: ") + describeException(std::current_exception()));
        return std::nullopt;
    }
}

Future<std::optional<QString>> KilnCoreService::fetchRecentFlowsJson(int limit)
{
    return Future<std::optional<QString>>::ready(recentFlowsJson(limit));
}

std::optional<QString> KilnCoreService::pendingFlowRecords(int limit)
{
    if (!ffiLoaded() || !m_n.bindings->exports().hasFlowAcknowledgement())
        return recentFlowsJson(limit);
    return m_n.bindings->queryPendingFlows(std::clamp(limit, 1, 200));
}

bool KilnCoreService::acknowledgeUploadedFlows(const QStringList& keys)
{
    if (!ffiLoaded() || !m_n.bindings->exports().hasFlowAcknowledgement())
        return false;
    static const QRegularExpression flowId(QStringLiteral("^[0-9a-f]{32}$"));
    Json list = Json::array();
    for (const QString& key : keys) {
        const qsizetype colon = key.lastIndexOf(QLatin1Char(':'));
        if (colon <= 0)
            return false;
        bool ok = false;
        const qint64 revision = key.mid(colon + 1).toLongLong(&ok, 10);
        if (!ok || revision < 1 || revision > 4294967295LL)
            return false;
        const QString id = key.left(colon);
        if (!flowId.match(id).hasMatch())
            return false;
        list.push_back(Json { { "flow_id", id.toStdString() }, { "record_revision", revision } });
    }
    return m_n.bindings->acknowledgeUploadedFlows(list);
}

// --- Traffic, routing reload, start-up recovery ----------------------------------------

std::pair<double, double> KilnCoreService::trafficRates()
{
    if (!m_connected || !ffiLoaded())
        return { 0, 0 };
    try {
        const QDateTime now = Clock::instance().wallNow();
        const qint64 up = m_n.bindings->queryUploadBytes();
        const qint64 down = m_n.bindings->queryDownloadBytes();
        if (!m_traffic.counterBaselineTime) {
            m_traffic = { up, down, now };
            return { 0, 0 };
        }
        const double elapsed = double(m_traffic.counterBaselineTime->msecsTo(now)) / 1000.0;
        if (elapsed <= 0)
            return { 0, 0 };
        const qint64 dUp = up - m_traffic.counterBaselineUp;
        const qint64 dDown = down - m_traffic.counterBaselineDown;
        if (dUp < 0 || dDown < 0) {
            appLog(QStringLiteral("[KilnCore] traffic counter rollback detected (deltaUp=") + num(dUp) + QStringLiteral(", deltaDown=")
                + num(dDown) + QStringLiteral(") — re-anchoring baseline"));
            m_traffic = { up, down, now };
            return { 0, 0 };
        }
        m_traffic = { up, down, now };
        return { std::max(0.0, double(dDown) / elapsed / 1048576.0), std::max(0.0, double(dUp) / elapsed / 1048576.0) };
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] Stats query error: ") + describeException(std::current_exception()));
        return { 0, 0 };
    }
}

void KilnCoreService::resetTrafficBaseline()
{
    m_traffic = TrafficState();
}

Future<bool> KilnCoreService::applyRoutingUpdate()
{
    if (m_routingUpdate) {
        // One more reload follows the one running, whatever number of requests came meanwhile.
        m_routingUpdatePending = true;
        if (!m_routingFollowUp)
            m_routingFollowUp = Completer<bool>();
        return m_routingFollowUp->future();
    }
    Future<bool> run = toFuture(applyRoutingUpdateTask());
    m_routingUpdate = run;
    run.onReady([this, run] {
        if (m_routingUpdate && m_routingUpdate->sameAs(run))
            m_routingUpdate.reset();
        if (m_routingUpdatePending && m_routingFollowUp) {
            m_routingUpdatePending = false;
            Completer<bool> followUp = *m_routingFollowUp;
            m_routingFollowUp.reset();
            forwardOutcome(applyRoutingUpdate(), followUp);
        }
    });
    return run;
}

Future<std::optional<Json>> KilnCoreService::ruleSubscriptionSnapshot()
{
    if (!m_n.routing)
        return Future<std::optional<Json>>::ready(std::nullopt);
    return m_n.routing->ruleSubscriptionSnapshot();
}

QCoro::Task<bool> KilnCoreService::applyRoutingUpdateTask()
{
    co_await acquireConnectionLock();
    ConnectionLockRelease release(*this);
    try {
        co_return co_await reloadRoutingOnce();
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] Routing-only hot reload failed; live tunnel preserved: ")
            + redactSensitive(describeException(std::current_exception())));
    }
    co_return false;
}

QCoro::Task<bool> KilnCoreService::reloadRoutingOnce()
{
    if (!m_connected)
        co_return true;
    const RoutingCapability capability = RoutingCapability::parse(kernelCapabilities(false));
    if (!m_n.bindings->exports().zyn_reload_routing || !capability.hotReloadSupported) {
        appLog(QStringLiteral(
            "[KilnCore] Routing update deferred: loaded core does not advertise routing-only hot reload; active tunnel is preserved"));
        co_return false;
    }
    const qint64 generation = m_n.session->sessionGeneration();
    const QString tenant = m_n.session->airportId().trimmed();
    const Future<CoreRoutingPort::SectionBuild> gathering = m_n.routing->gatherRouting();
    const CoreRoutingPort::SectionBuild buildSection = co_await gathering;
    auto fenced = [this, generation, tenant] {
        return m_n.session->sessionGeneration() != generation || m_n.session->airportId().trimmed() != tenant;
    };
    if (!m_connected || fenced()) {
        appLog(QStringLiteral("[KilnCore] Routing hot reload fenced by account/airport change"));
        co_return false;
    }
    const std::optional<Json> lanePlan = activeLanePlan();
    // The one point where the typed section becomes the text the core reads.
    const Json section = buildSection({ m_connection.chainExitActive, m_connection.appliedRouteMode, capability }).toJson();
    Future<qint64> reloading = m_n.bindings->reloadRouting(routingReloadDocument(section));
    const qint64 rc = co_await reloading;
    if (rc != 0) {
        const QString error = m_n.bindings->lastError().value_or(QStringLiteral("unknown core error"));
        appLog(QStringLiteral("[KilnCore] Routing candidate rejected; live table preserved: ") + redactSensitive(error));
        co_return false;
    }
    if (fenced()) {
        appLog(QStringLiteral("[KilnCore] Routing reload completed across an account/airport boundary; caller must not publish success"));
        co_return false;
    }
    m_connection.acceptedRoutingSnapshot = lanePlan ? std::optional<Json>(deepCopyJson(section)) : std::nullopt;
    if (lanePlan) {
        const Json* pool = CoreDocument::member(*lanePlan, "pool_id");
        m_n.egress->recordLaneEvent(QStringLiteral("reload_kept_split"),
            pool && pool->is_string() ? std::optional<QString>(toQString(pool->get<std::string>())) : std::nullopt);
    }
    co_return true;
}

Future<void> KilnCoreService::recoverDesktopNetworkState()
{
    return toFuture(recoverDesktopNetworkStateTask());
}

QCoro::Task<void> KilnCoreService::recoverDesktopNetworkStateTask()
{
    std::exception_ptr failure;
    try {
        const int recovered = m_n.bindings->recoverOrphanedNativeTun();
        if (recovered > 0)
            appLog(QStringLiteral("[KilnCore] Recovered ") + num(recovered)
                + QStringLiteral(" stale native-TUN route(s) from a previous unclean exit"));
        else if (recovered == -1)
            appLog(QStringLiteral("[KilnCore] Native-TUN orphan sweep failed inside the core: ")
                + m_n.bindings->lastError().value_or(QStringLiteral("no detail")));
        std::shared_ptr<CoreNetworkPort> port = m_n.network;
        Future<bool> restoring = m_network.networkSerializer.run<bool>([port] { return port->recoverDesktopProxyState(); });
        const bool restored = co_await restoring;
        if (restored)
            appLog(QStringLiteral("[KilnCore] Recovering desktop proxy state from previous session"));
        m_lastError.reset();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    const QString message = QStringLiteral("Previous Windows proxy settings could not be restored. Retry cleanup before connecting.");
    m_lastError = message;
    setCleanupPending(true);
    scheduleCleanupRetry();
    m_n.connection->recordConnectionError(describeException(failure), message);
    appLog(QStringLiteral("[KilnCore] Desktop network recovery failed; recovery state retained for retry: ") + describeException(failure));
    std::rethrow_exception(failure);
}

void KilnCoreService::sweepStaleCoreConfigFiles(const QString& directory)
{
    const QDir dir(directory);
    const QStringList names
        = dir.entryList({ QStringLiteral("zyn_cfg_*") }, QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        if (!name.startsWith(QLatin1String("zyn_cfg_")))
            continue;
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        struct stat info { };
        // lstat: a link is removed itself, never what it points at; only our own entries go.
        if (::lstat(path.constData(), &info) != 0 || info.st_uid != ::getuid())
            continue;
        if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))
            ::unlink(path.constData()); // errors are ignored: the sweep is best effort
    }
}

Future<std::optional<Json>> KilnCoreService::takePendingTunReconnect(std::function<bool()> stillWanted)
{
    Future<std::shared_ptr<PreferencesStore>> store = m_n.settings->obtainStore();
    Completer<std::optional<Json>> out;
    const QString tenant = m_n.session->airportId();
    store.onReady([store, out, tenant, stillWanted]() mutable {
        if (store.hasError()) {
            out.fail(store.error());
            return;
        }
        forwardOutcome(PendingTunReconnect::take(store.result(), tenant, Clock::instance().wallNowMs(), stillWanted), out);
    });
    return out.future();
}

QString KilnCoreService::controlPlaneFingerprint() const
{
    return compactJsonText(m_n.session->controlPlaneFingerprintValues());
}

Json KilnCoreService::deepCopyJson(const Json& object)
{
    return parseJsonOrThrow(compactJsonStd(object));
}

// --- Start-up failures and ports -------------------------------------------------------

void KilnCoreService::recordCoreFailure(const QString& failureType, const QString& message, const std::optional<QString>& lastError)
{
    if (failureType == QLatin1String("health_check_failed")) {
        appLog(QStringLiteral("[KilnCore] Not recording health_check_failed as crash: ") + message);
        return;
    }
    Json extra = Json::object();
    extra["failure_type"] = toJson(failureType);
    extra["socks_port"] = m_connection.socksPort;
    extra["http_port"] = m_connection.httpPort;
    extra["engine"] = "kiln_ffi";
    if (lastError && !lastError->isEmpty())
        extra["last_error"] = toJson(lastError->size() > 1024 ? lastError->left(1024) + QStringLiteral("...[truncated]") : *lastError);
    m_n.diagnostics->recordCrash(QStringLiteral("kiln_core_failure"), message, QString(), extra);
}

QList<int> KilnCoreService::requiredListenerPorts(const QList<InboundListener>& listeners) const
{
    QList<int> ports;
    for (const InboundListener& listener : listeners)
        if (!ports.contains(listener.port))
            ports << listener.port;
    for (int port : { m_connection.socksPort, m_connection.httpPort })
        if (!ports.contains(port))
            ports << port;
    return ports;
}

QList<int> KilnCoreService::localProxyPorts() const
{
    QList<int> ports { m_connection.httpPort };
    if (!m_n.settings || m_n.settings->socksProxyEnabled())
        ports << m_connection.socksPort;
    return ports;
}

bool KilnCoreService::rejectTransactionalEgressEnqueue(const QString& reason)
{
    consolePrint(QStringLiteral("[KilnCore] Transactional egress enqueue rejected: ") + reason);
    return false;
}

// --- Disconnect cleanup ----------------------------------------------------------------

Future<CleanupOutcome> KilnCoreService::runDisconnectCleanup()
{
    if (auto running = m_cleanupSlot.current())
        return *running;
    setCleanupPending(true);
    return m_cleanupSlot.run([this] { return disconnectTeardown(); });
}

Future<CleanupOutcome> KilnCoreService::disconnectTeardown()
{
    return toFuture(disconnectTeardownTask());
}

bool KilnCoreService::confirmCoreStopped(int code, bool loaded) const
{
    return coreStoppedAfter(*m_n.bindings, loaded, code);
}

QCoro::Task<CleanupOutcome> KilnCoreService::disconnectTeardownTask()
{
    try {
        CleanupOutcome result;
        if (m_connection.tunnelMode == TunnelMode::tun) {
            // The core owns the TUN device, its routes and DNS: stopping the core removes them.
            const bool loaded = m_initialized && ffiLoaded();
            if (loaded) {
                int code = -1;
                bool stopped = false;
                try {
                    code = co_await stopCore();
                    stopped = confirmCoreStopped(code, true);
                } catch (...) {
                    appLog(QStringLiteral("[KilnCore] Core-owned TUN stop failed: ") + describeException(std::current_exception()));
                    code = -1;
                }
                result = { stopped, stopped, code };
            } else {
                result = { true, true, 0 };
            }
        } else {
            co_await m_network.networkSerializer.tail();
            // Both branches run side by side; one failing must not hide the other's result.
            Future<void> restore;
            try {
                restore = restoreSystemProxy();
            } catch (...) {
                restore = Future<void>::failed(std::current_exception());
            }
            const bool loaded = m_initialized && ffiLoaded();
            Future<int> stop = loaded ? stopCore() : Future<int>::ready(0);
            std::exception_ptr restoreError;
            try {
                co_await restore;
            } catch (...) {
                restoreError = std::current_exception();
            }
            std::exception_ptr stopError;
            int code = -2;
            try {
                code = co_await stop;
            } catch (...) {
                stopError = std::current_exception();
            }
            if (restoreError)
                appLog(QStringLiteral("[KilnCore] Desktop networking teardown failed: ") + describeException(restoreError));
            if (stopError)
                appLog(QStringLiteral("[KilnCore] Native stop failed: ") + describeException(stopError));
            const bool coreStopped = !stopError && confirmCoreStopped(code, loaded);
            result = { !restoreError, coreStopped, stopError ? -2 : code };
        }
        if (result.networkingStopped && result.coreStopped) {
            finalizeDisconnected();
        } else {
            m_lastError = QStringLiteral("Tunnel cleanup did not finish safely. Retry cleanup before creating another connection.");
            appLog(QStringLiteral("[KilnCore] Disconnect cleanup failed (networkingStopped=") + boolText(result.networkingStopped)
                + QStringLiteral(", coreStopped=") + boolText(result.coreStopped) + QStringLiteral(", stopResult=") + num(result.stopCode)
                + QStringLiteral("); remaining fail-closed in cleanup state"));
            scheduleCleanupRetry();
        }
        co_return result;
    } catch (...) {
        m_lastError = QStringLiteral("Tunnel cleanup raised an unexpected error. The client will remain fail-closed and retry.");
        appLog(QStringLiteral("[KilnCore] Disconnect cleanup threw: ") + describeException(std::current_exception()));
        scheduleCleanupRetry();
        throw;
    }
}

void KilnCoreService::setCleanupPending(bool pending)
{
    if (pending == m_cleanupPending)
        return;
    m_cleanupPending = pending;
    if (!pending) {
        m_cleanupRetryTimer.cancel();
        m_cleanupRetryTimer = TimerHandle();
        m_cleanupRetryNext = 0;
        m_retryExhaustedReported = false;
    }
    emit cleanupPendingChanged(pending);
}

void KilnCoreService::scheduleCleanupRetry()
{
    if (!m_cleanupPending || m_cleanupRetryTimer.isActive())
        return;
    if (m_cleanupRetryNext < m_cleanupRetryDelays.size()) {
        const Duration delay = m_cleanupRetryDelays.at(m_cleanupRetryNext++);
        m_cleanupRetryTimer = Clock::instance().singleShot(delay, this, [this] { onCleanupRetryTimer(); });
        return;
    }
    appLog(QStringLiteral(
        "[KilnCore] Automatic cleanup retry budget exhausted; waiting for an explicit retry without releasing fail-closed state"));
    if (m_retryExhaustedReported)
        return;
    m_retryExhaustedReported = true;
    Breadcrumbs::instance().recordError(QStringLiteral("tunnel_cleanup_retry_exhausted"));
    std::optional<int> lifecycle;
    if (m_initialized) {
        try {
            lifecycle = m_n.bindings->lifecycleState();
        } catch (...) {
        }
    }
    const std::optional<qint64> rss = m_n.memory->residentSetBytes();
    Json details = Json::object();
    details["platform"] = kHostPlatformName;
    details["route_mode"] = toJson(routeModeName(m_connection.requestedRouteMode));
    details["tunnel_mode"] = toJson(storedTunnelModeText(m_connection.tunnelMode));
    details["protocol"] = m_connection.currentNode ? toJson(m_connection.currentNode->protocol()) : Json("unknown");
    details["native_tun_active"] = m_network.nativeTunActive;
    details["cleanup_pending"] = m_cleanupPending;
    details["ffi_loaded"] = ffiLoaded();
    details["lifecycle_state"] = lifecycle ? Json(*lifecycle) : Json(nullptr);
    details["rss_bytes"] = rss ? Json(*rss) : Json(nullptr);
    Future<bool> queued;
    try {
        queued = m_n.diagnostics->reportOperationalError(QStringLiteral("kiln_core_service"), QStringLiteral("tunnel_cleanup_failure"),
            redactSensitive(m_lastError.value_or(QStringLiteral("Tunnel cleanup retry budget exhausted"))), details,
            QStringLiteral("tunnel_recovery"));
    } catch (...) {
        queued = Future<bool>::failed(std::current_exception());
    }
    queued.onReady([queued] {
        if (queued.hasError())
            appLog(QStringLiteral("[KilnCore] recovery telemetry queue failed: ") + redactSensitive(describeException(queued.error())));
    });
}

void KilnCoreService::onCleanupRetryTimer()
{
    m_cleanupRetryTimer = TimerHandle();
    if (!m_cleanupPending || m_cleanupSlot.isRunning() || m_nativeStopSlot.isRunning())
        return;
    Future<CleanupOutcome> retry = runDisconnectCleanup();
    QPointer<KilnCoreService> self(this);
    retry.onReady([self, retry] {
        if (!self || !retry.hasError())
            return;
        appLog(QStringLiteral("[KilnCore] Automatic cleanup retry failed: ") + describeException(retry.error()));
        self->scheduleCleanupRetry();
    });
}

void KilnCoreService::finalizeDisconnected()
{
    m_n.egress->clearLaneSplit();
    appLog(QStringLiteral("[KilnCore] Finalizing disconnected state (activeOutbound=") + m_connection.activeOutboundTag + QLatin1Char(')'));
    stopCoreLogBridge();
    m_n.diagnostics->requestFlowUploadPass();
    m_connected = false;
    bool nodeChanged = false;
    if (!m_connection.recoveryInProgress) {
        nodeChanged = replaceCurrentNode(std::nullopt);
        m_connection.dialNode.reset();
        m_connection.currentNodeKey.reset();
        m_connection.connectionSessionId.reset();
        m_connection.recoveryAttempts = 0;
    }
    m_connection.acceptedRoutingSnapshot.reset();
    m_connection.activeConfigJson.reset();
    m_lanes.laneSwapUnconfirmed = false;
    resetTrafficBaseline();
    m_connection.appliedRouteMode = m_connection.requestedRouteMode;
    m_connection.tunnelMode = TunnelMode::systemProxy;
    m_connection.chainExitActive = false;
    m_network.nativeTunActive = false;
    m_monitors.expeditedProbeReason.reset();
    m_connection.activeOutboundTag = QStringLiteral("p0");
    markSystemProxyHealthy();
    m_connection.activeInboundListeners.clear();
    stopMemoryWatchdog();
    if (m_trafficRate)
        spawn(m_trafficRate->stop(true), QStringLiteral("traffic rate stop"));
    resetTunBypassState();
    setCleanupPending(false);
    if (nodeChanged)
        emit currentNodeChanged(m_connection.currentNode);
    emit connectedChanged(false);
    appLog(QStringLiteral("[KilnCore] Disconnected"));
}

Future<int> KilnCoreService::stopCore()
{
    return m_nativeStopSlot.run([this] { return toFuture(stopCoreTask()); });
}

QCoro::Task<int> KilnCoreService::stopCoreTask()
{
    if (m_trafficRate) {
        try {
            Future<void> closing = withTimeout(m_trafficRate->stop(false), Duration(2000));
            co_await closing;
        } catch (...) {
            appLog(QStringLiteral("[KilnCore] Timed out closing cored client transports before zyn_end; continuing native stop: ")
                + describeException(std::current_exception()));
        }
    }
    const qint64 code = co_await m_n.bindings->stop();
    co_return int(code);
}

TunnelMode KilnCoreService::effectiveTunnelMode() const
{
    return m_n.settings ? m_n.settings->tunnelMode() : TunnelMode::systemProxy;
}

Future<int> KilnCoreService::awaitNativeStop()
{
    return toFuture(awaitNativeStopTask());
}

QCoro::Task<int> KilnCoreService::awaitNativeStopTask()
{
    try {
        Future<int> stopping = withTimeout(stopCore(), Duration(5000));
        co_return co_await stopping;
    } catch (const TimeoutError&) {
        appLog(QStringLiteral("[KilnCore] stop() timed out after 5s; native operation retained (worker isolate is still running)"));
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] stop() failed: ") + describeException(std::current_exception()));
    }
    co_return -1;
}

void KilnCoreService::resetTunBypassState()
{
    m_network.bypassRetryTimer.cancel();
    m_network.bypassRetryTimer = TimerHandle();
    m_n.network->endTunSession();
    m_network.tunBypassGeneration += 1;
    m_network.tunBypassOwner.reset();
    m_network.tunBypassSet.reset();
    m_network.tunBypassNodeAddresses.reset();
    m_network.tunBypassControlPlaneAddresses.reset();
    m_network.bypassRetryAttempts = 0;
}

ServerNode KilnCoreService::withResolvedDialAddress(
    const ServerNode& node, const QString& resolvedAddress, const QStringList& bypassAddresses)
{
    ServerNode dialled = nodeWithResolvedDialAddress(node, resolvedAddress, bypassAddresses);
    m_network.resolvedNodeHosts.insert(resolvedAddress + QLatin1Char('|') + QString::number(node.port()), bypassAddresses);
    return dialled;
}

bool KilnCoreService::selectionRestored() const
{
    const QString airportId = m_n.session->airportId().trimmed();
    return m_lanes.startupRecoveryComplete && !airportId.isEmpty() && m_lanes.startupRecoveryAirportId
        && m_lanes.startupRecoveryAirportId->trimmed() == airportId && m_lanes.startupRecoverySessionGeneration
        && *m_lanes.startupRecoverySessionGeneration == m_n.session->sessionGeneration();
}
