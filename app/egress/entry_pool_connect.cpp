#include "app/egress/entry_pool_connect.h"

#include "app/egress/entry_node_mapping.h"
#include "app/egress/entry_pool.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/runtime/settled.h"
#include "app/runtime/timeout.h"

namespace {

constexpr Duration kPreflightLimit { 3000 };

enum class ProbeClass { skipped, inconclusive, alive, failed };

bool definitiveStage(const QString& stage)
{
    return stage == QLatin1String("build") || stage == QLatin1String("dial") || stage == QLatin1String("tls_handshake")
        || stage == QLatin1String("proxy_connect") || stage == QLatin1String("tunnel_closed");
}

ProbeClass classify(const EntryProbeOutcome& r)
{
    if (r.failureStage == QStringLiteral("build") || r.failureKind == QStringLiteral("config"))
        return ProbeClass::skipped;
    if (!r.ok && (r.inconclusive || (r.failureStage && !definitiveStage(*r.failureStage))))
        return ProbeClass::inconclusive;
    return r.ok ? ProbeClass::alive : ProbeClass::failed;
}

} // namespace

EntryPoolConnect::EntryPoolConnect(EntryPool& pool)
    : m_pool(pool)
{
}

Future<bool> EntryPoolConnect::connectPreflight(bool tunnelActive)
{
    return toFuture(connectPreflightTask(tunnelActive));
}

QCoro::Task<bool> EntryPoolConnect::connectPreflightTask(bool tunnelActive)
{
    m_pool.checkScope();
    EntryPoolRefresh& refresher = m_pool.refresher();
    refresher.setTunnelActive(tunnelActive);
    if (tunnelActive)
        co_return false;
    const int epoch = m_pool.scopeGeneration();
    const std::optional<QString> scope = m_pool.scope();
    const int network = refresher.networkGeneration();
    Future<EntryNetworkRecheckResult> recheck = refresher.networkRecheck(false, tunnelActive);
    const int sequence = refresher.recheckSequence();
    const bool automatic = refresher.automaticRecheckInFlight();
    Future<EntryNetworkRecheckResult> limited = withTimeout(recheck, kPreflightLimit, m_pool.clock());
    co_await settled(limited);
    if (!limited.hasError()) {
        const EntryNetworkRecheckStatus status = limited.result().status;
        co_return (status == EntryNetworkRecheckStatus::updated || status == EntryNetworkRecheckStatus::stillSuitable)
            && m_pool.scopeGeneration() == epoch&& m_pool.scope() == scope&& refresher.networkGeneration() == network;
    }
    if (automatic && refresher.recheckSequence() == sequence && m_pool.scopeGeneration() == epoch && m_pool.scope() == scope
        && refresher.networkGeneration() == network)
        refresher.dropRecheck();
    m_pool.log(QStringLiteral("connect preflight ignored: ") + redactedErrorText(limited.error()));
    co_return false;
}

Future<EntryProbeOutcome> EntryPoolConnect::probeCandidate(const ServerNode& node)
{
    EntryProbeOutcome inconclusive { false, true, QStringLiteral("probe_inconclusive"), std::nullopt, std::nullopt };
    try {
        if (m_pool.dependencies().extendBypassForProbe)
            m_pool.dependencies().extendBypassForProbe(node.server());
        if (!m_pool.dependencies().probeNode)
            return Future<EntryProbeOutcome>::ready(inconclusive);
        Future<EntryProbeOutcome> probing = m_pool.dependencies().probeNode(node);
        Completer<EntryProbeOutcome> done;
        probing.onReady([this, probing, done, inconclusive]() mutable {
            if (probing.hasError()) {
                m_pool.log(QStringLiteral("probe threw (treated inconclusive): ") + redactedErrorText(probing.error()));
                done.complete(inconclusive);
            } else {
                done.complete(probing.result());
            }
        });
        return done.future();
    } catch (...) {
        m_pool.log(QStringLiteral("probe threw (treated inconclusive): ") + redactedErrorText(std::current_exception()));
        return Future<EntryProbeOutcome>::ready(inconclusive);
    }
}

void EntryPoolConnect::queueProbeSample(const QString& host, const QString& pool, const EntryCandidate& member, qint64 originPort,
    const EntryProbeOutcome& r, qint64 sampledAtMs)
{
    EntryProbeReport report;
    report.host = host;
    report.pool = pool;
    report.addr = member.addr;
    report.port = member.port == 0 ? originPort : member.port;
    report.success = r.ok;
    report.rttMs = r.returnedMs;
    if (!r.ok) {
        report.errorCode = r.failureKind;
        report.diagnostic = Json { { "stage", ::toJson(r.failureStage.value_or(QStringLiteral("unknown"))) },
            { "reason", ::toJson(r.failureKind.value_or(QStringLiteral("unclassified"))) }, { "scope", "path" },
            { "client_version", ::toJson(m_pool.dependencies().clientVersion) } };
    }
    report.selected = false;
    report.sampledAtSeconds = sampledAtMs / 1000;
    m_pool.addProbeReport(report);
}

Future<EntryFailbackResult> EntryPoolConnect::probeFailback(ServerNode node, QSet<QString> excluded, std::set<EntryLaneKind> planned)
{
    return toFuture(probeFailbackTask(std::move(node), std::move(excluded), std::move(planned)));
}

QCoro::Task<EntryFailbackResult> EntryPoolConnect::probeFailbackTask(
    ServerNode node, QSet<QString> excluded, std::set<EntryLaneKind> planned)
{
    const std::optional<QString> host = m_pool.selection().matchedHostKey(node);
    const std::optional<QString> pool = m_pool.selection().entryForNode(node);
    if (!host || !pool)
        co_return EntryStays {};
    const int epoch = m_pool.scopeGeneration();
    const std::optional<QString> scope = m_pool.scope();
    if (m_pool.selection().lanesActive(*pool)) {
        if (m_laneProbesInFlight.contains(*pool))
            co_return EntryStays {};
        m_laneProbesInFlight.insert(*pool);
        std::optional<LaneFailbackTarget> target;
        std::exception_ptr failure;
        try {
            target = co_await probeLaneFailback(node, *pool, *host, excluded, planned);
        } catch (...) {
            failure = std::current_exception();
        }
        m_laneProbesInFlight.remove(*pool);
        if (failure)
            std::rethrow_exception(failure);
        if (target)
            co_return *target;
        co_return EntryStays {};
    }
    if (!m_pool.mutableState().failbackDue(*pool, m_pool.nowMs()))
        co_return EntryStays {};
    const QList<EntryCandidate> candidates = m_pool.mutableState().failbackCandidates(*pool);
    if (candidates.isEmpty())
        co_return EntryStays {};
    const qint64 originPort = entryPoolOriginPort(node);
    std::optional<EntryCandidate> failedBack;
    for (const EntryCandidate& c : candidates) {
        const Future<EntryProbeOutcome> probing = probeCandidate(nodeAtEntry(node, c));
        const EntryProbeOutcome r = co_await probing;
        m_pool.checkScope();
        if (m_pool.scopeGeneration() != epoch || !m_pool.scope() || m_pool.scope() != scope || !m_pool.poolEnabled())
            co_return EntryStays {};
        const qint64 t = m_pool.nowMs();
        switch (classify(r)) {
        case ProbeClass::skipped:
        case ProbeClass::inconclusive:
            break;
        case ProbeClass::alive:
            queueProbeSample(*host, *pool, c, originPort, r, t);
            if (!failedBack)
                failedBack = m_pool.mutableState().recordProbeSuccess(*pool, c, t, !m_pool.selection().lanePools().contains(*pool));
            m_pool.selection().laneRecordSuccess(*pool, c, t);
            break;
        case ProbeClass::failed:
            queueProbeSample(*host, *pool, c, originPort, r, t);
            m_pool.mutableState().markFailed(*pool, c, t);
            m_pool.selection().laneMarkFailed(*pool, c, t, originPort);
            break;
        }
    }
    m_pool.mutableState().advanceBackoff(*pool, m_pool.nowMs());
    if (m_pool.selection().lanePools().contains(*pool) || !failedBack)
        co_return EntryStays {};
    m_pool.log(QStringLiteral("failback pool=%1 addr=%2 priority=%3").arg(*pool, failedBack->addr).arg(failedBack->priority));
    co_return *failedBack;
}

QCoro::Task<std::optional<LaneFailbackTarget>> EntryPoolConnect::probeLaneFailback(
    ServerNode node, QString poolId, QString hostKey, QSet<QString> excluded, std::set<EntryLaneKind> planned)
{
    const int epoch = m_pool.scopeGeneration();
    const std::optional<QString> scope = m_pool.scope();
    QList<QString> dueKeys;
    QStringList dueNames;
    for (EntryLaneKind lane : { EntryLaneKind::dedicated, EntryLaneKind::public_ }) {
        if (planned.contains(lane))
            continue;
        const QString key = EntryPoolSelection::laneKey(poolId, lane);
        if (m_pool.mutableState().failbackDue(key, m_pool.nowMs())) {
            dueKeys.append(key);
            dueNames.append(lane == EntryLaneKind::dedicated ? QStringLiteral("dedicated") : QStringLiteral("public"));
        }
    }
    QList<EntryCandidate> targets;
    QHash<QString, QList<QString>> listedBy;
    for (const QString& key : dueKeys) {
        for (const EntryCandidate& c : m_pool.mutableState().failbackCandidates(key)) {
            if (!listedBy.contains(c.key()))
                targets.append(c);
            listedBy[c.key()].append(key);
        }
    }
    int alive = 0, definitive = 0, inconclusive = 0, skipped = 0;
    const qint64 originPort = entryPoolOriginPort(node);
    std::optional<EntryCandidate> first;
    std::map<EntryLaneKind, EntryCandidate> lanes;
    const QString dedicatedKey = EntryPoolSelection::laneKey(poolId, EntryLaneKind::dedicated);
    for (const EntryCandidate& c : targets) {
        const Future<EntryProbeOutcome> probing = probeCandidate(nodeAtEntry(node, c));
        const EntryProbeOutcome r = co_await probing;
        m_pool.checkScope();
        if (m_pool.scopeGeneration() != epoch || !m_pool.scope() || m_pool.scope() != scope || !m_pool.poolEnabled())
            co_return std::nullopt;
        const qint64 t = m_pool.nowMs();
        const ProbeClass cls = classify(r);
        if (!m_pool.selection().lanesActive(poolId) || cls == ProbeClass::skipped) {
            ++skipped;
            continue;
        }
        if (cls == ProbeClass::inconclusive) {
            ++inconclusive;
            continue;
        }
        queueProbeSample(hostKey, poolId, c, originPort, r, t);
        if (cls == ProbeClass::alive) {
            ++alive;
            for (const QString& key : listedBy.value(c.key())) {
                if (const std::optional<EntryCandidate> back = m_pool.mutableState().recordProbeSuccess(key, c, t, true, excluded)) {
                    if (const std::optional<EntryLaneKind> lane = m_pool.selection().laneKindOf(poolId, key))
                        lanes.emplace(*lane, *back);
                    if (!first)
                        first = back;
                }
            }
            m_pool.mutableState().recordProbeSuccess(poolId, c, t, false);
            const auto dedicated = lanes.find(EntryLaneKind::dedicated);
            if (dedicated != lanes.end() && listedBy.value(c.key()).contains(dedicatedKey))
                m_pool.mutableState().restoreEntry(poolId, dedicated->second, false);
        } else {
            ++definitive;
            for (const QString& key : listedBy.value(c.key()))
                m_pool.mutableState().markFailed(key, c, t);
            m_pool.mutableState().markFailed(poolId, c, t);
        }
    }
    for (const QString& key : dueKeys)
        m_pool.mutableState().advanceBackoff(key, m_pool.nowMs());
    if (!targets.isEmpty() && m_pool.dependencies().recordLane)
        m_pool.dependencies().recordLane(QStringLiteral("lane_failback_probe"), poolId, false,
            Json { { "lanes", ::toJson(dueNames.join(QLatin1Char(','))) }, { "targets", targets.size() }, { "alive", alive },
                { "definitive", definitive }, { "inconclusive", inconclusive }, { "skipped", skipped }, { "idle", true },
                { "force", false } });
    if (!first)
        co_return std::nullopt;
    co_return LaneFailbackTarget { *first, lanes };
}
