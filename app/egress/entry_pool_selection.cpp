#include "app/egress/entry_pool_selection.h"

#include "app/egress/entry_node_mapping.h"
#include "app/egress/entry_pool.h"
#include "app/log/secure_logger.h"
#include "app/runtime/json_readers.h"

namespace {

constexpr qint64 kEngagedAfterMs = 600000;

qint64 seconds(qint64 ms)
{
    return ms / 1000;
}

} // namespace

EntryPoolSelection::EntryPoolSelection(EntryPool& pool)
    : m_pool(pool)
{
}

QString EntryPoolSelection::laneKey(const QString& poolId, EntryLaneKind lane)
{
    return poolId + (lane == EntryLaneKind::dedicated ? QStringLiteral("#dedicated") : QStringLiteral("#public"));
}

std::optional<QString> EntryPoolSelection::matchedHostKey(const ServerNode& node)
{
    const std::optional<EntryPoolSnapshot> snapshot = m_pool.usableSnapshot();
    const std::optional<QString> host = entryPoolOriginHost(node);
    if (!snapshot || !host)
        return std::nullopt;
    return matchEntryHost(*snapshot, *host, entryPoolOriginPort(node));
}

std::optional<QString> EntryPoolSelection::entryForNode(const ServerNode& node)
{
    const std::optional<QString> key = matchedHostKey(node);
    if (!key || !m_pool.snapshot())
        return std::nullopt;
    return m_pool.snapshot()->poolOfHost(*key);
}

std::optional<EntryCandidate> EntryPoolSelection::memberForNode(const QString& poolKey, const ServerNode& node, qint64 originPort) const
{
    for (const EntryCandidate& c : m_pool.state().membersOf(poolKey))
        if (c.addr == node.server() && (c.port == 0 ? originPort : c.port) == node.port())
            return c;
    return std::nullopt;
}

void EntryPoolSelection::watchEngagement(const QString& poolId, const EntryCandidate& member, const ServerNode& node)
{
    const QString dial = entryDialText(member, entryPoolOriginPort(node));
    const auto found = m_engagements.constFind(poolId);
    if (found != m_engagements.constEnd() && found->dial == dial)
        return;
    m_engagements.insert(poolId, EntryEngagement { dial, m_pool.nowMs(), false });
}

std::optional<EntryCandidate> EntryPoolSelection::currentEntryForNode(const ServerNode& node)
{
    const std::optional<QString> pool = entryForNode(node);
    if (!pool)
        return std::nullopt;
    const std::optional<EntryCandidate> member = m_pool.mutableState().currentFor(*pool);
    if (member)
        watchEngagement(*pool, *member, node);
    return member;
}

std::optional<EntryCandidate> EntryPoolSelection::peekCurrentForNode(const ServerNode& node)
{
    const std::optional<QString> pool = entryForNode(node);
    return pool ? m_pool.mutableState().peekCurrent(*pool) : std::nullopt;
}

Future<ServerNode> EntryPoolSelection::resolveNodeEndpoint(ServerNode node)
{
    Future<void> restored = m_pool.ensureCacheRestored();
    Completer<ServerNode> done;
    restored.onReady([this, node, done]() mutable {
        const std::optional<QString> pool = entryForNode(node);
        if (!pool) {
            done.complete(node);
            return;
        }
        const QString host = entryPoolOriginHost(node).value_or(QString());
        const std::optional<EntryCandidate> member = currentEntryForNode(node);
        if (!member) {
            m_pool.log(QStringLiteral("host=%1 pool=%2 all members failed — keeping the subscription address").arg(host, *pool));
            done.complete(node);
            return;
        }
        const bool degraded = m_pool.mutableState().isFailedOver(*pool);
        m_pool.log(QStringLiteral("host=%1 pool=%2 addr=%3 priority=%4 reason=%5")
                       .arg(host, *pool, member->addr)
                       .arg(member->priority)
                       .arg(degraded ? QStringLiteral("degraded") : QStringLiteral("primary")));
        done.complete(nodeAtEntry(node, *member));
    });
    return done.future();
}

Future<ServerNode> EntryPoolSelection::resolveLatencyEndpoint(ServerNode node)
{
    const Json* origin = jsonEntry(node.options(), "entry_pool_origin_host");
    if (!origin)
        return Future<ServerNode>::ready(node);
    Future<void> restored = m_pool.ensureCacheRestored();
    Completer<ServerNode> done;
    restored.onReady([this, node, done]() mutable {
        const std::optional<EntryCandidate> member = peekCurrentForNode(node);
        done.complete(member ? nodeAtEntry(node, *member) : node);
    });
    return done.future();
}

std::optional<EntryCandidate> EntryPoolSelection::reportEntryFailure(const ServerNode& node, const std::optional<QString>& coreVersion,
    const std::optional<ServerNode>& dialed, const QString& reason, const std::optional<QString>& mode, const EntryFailureFacts& facts)
{
    EntryFailureClass cls;
    if (reason == QLatin1String("connect_failed")) {
        cls = facts.startClassification.value_or(EntryFailureClass { QStringLiteral("unknown"), reason, QStringLiteral("unknown") });
    } else if (reason == QLatin1String("macos_tun_helper_restarted") || reason == QLatin1String("core_unexpected_stop")
        || reason == QLatin1String("zyn_state_stopped")) {
        cls = { QStringLiteral("local_runtime"), reason, QStringLiteral("local") };
    } else if (!facts.probe) {
        cls = { QStringLiteral("liveness"), reason, QStringLiteral("unknown") };
    } else {
        cls.stage = facts.probe->failureStage.value_or(QStringLiteral("unknown"));
        cls.reason = facts.probe->failureKind.value_or(reason);
        cls.scope = cls.stage == QLatin1String("build") ? QStringLiteral("local") : QStringLiteral("path");
    }
    const std::optional<QString> host = matchedHostKey(node);
    const std::optional<QString> pool = entryForNode(node);
    if (!host || !pool)
        return std::nullopt;
    std::optional<EntryCandidate> member = m_pool.mutableState().currentFor(*pool);
    if (!member)
        return std::nullopt;
    std::optional<ServerNode> dial = dialed;
    if (!dial && jsonEntry(node.options(), "entry_pool_origin_host"))
        dial = node;
    const qint64 originPort = entryPoolOriginPort(node);
    if (dial) {
        member = memberForNode(*pool, *dial, originPort);
        if (!member)
            return std::nullopt;
    }
    const qint64 now = m_pool.nowMs();
    const bool local = cls.scope == QLatin1String("local");
    if (!local) {
        m_pool.mutableState().markFailed(*pool, *member, now);
        laneMarkFailed(*pool, *member, now, originPort);
        if (m_lanePools.contains(*pool)) {
            const auto found = m_engagements.constFind(*pool);
            if (found != m_engagements.constEnd() && found->dial == entryDialText(*member, originPort))
                m_engagements.remove(*pool);
        } else {
            m_engagements.remove(*pool);
        }
    }
    Json diagnostic = Json { { "stage", ::toJson(cls.stage) }, { "reason", ::toJson(cls.reason) }, { "scope", ::toJson(cls.scope) },
        { "client_version", ::toJson(m_pool.dependencies().clientVersion) } };
    if (coreVersion)
        diagnostic["core_version"] = ::toJson(*coreVersion);
    if (mode)
        diagnostic["mode"] = ::toJson(*mode);
    if (facts.attemptId)
        diagnostic["attempt_id"] = ::toJson(*facts.attemptId);
    if (facts.elapsedMs)
        diagnostic["elapsed_ms"] = *facts.elapsedMs;
    EntryProbeReport report;
    report.host = *host;
    report.pool = *pool;
    report.addr = member->addr;
    report.port = member->port == 0 ? originPort : member->port;
    report.success = false;
    report.errorCode = local ? QStringLiteral("config_invalid") : reason;
    report.selected = true;
    report.sampledAtSeconds = seconds(now);
    report.diagnostic = std::move(diagnostic);
    m_pool.addProbeReport(report);
    if (local)
        return std::nullopt;
    const std::optional<EntryCandidate> next = m_pool.mutableState().currentFor(*pool);
    m_pool.log(
        QStringLiteral("entry failed pool=%1 addr=%2 next=%3")
            .arg(*pool, member->addr, next ? next->addr + QLatin1Char(':') + QString::number(next->port) : QStringLiteral("dns-fallback")));
    return member;
}

void EntryPoolSelection::noteEngaged(const ServerNode& node, const ServerNode& dialed)
{
    const std::optional<QString> host = matchedHostKey(node);
    const std::optional<QString> pool = entryForNode(node);
    if (!host || !pool)
        return;
    const qint64 originPort = entryPoolOriginPort(node);
    const std::optional<EntryCandidate> current = m_pool.mutableState().currentFor(*pool);
    const std::optional<EntryCandidate> member = memberForNode(*pool, dialed, originPort);
    if (!current || !member || current->key() != member->key())
        return;
    if (const std::optional<qint64> minutes = reportEngagementOnce(*pool, *host, *pool, *member, originPort))
        m_pool.log(QStringLiteral("engaged pool=%1 addr=%2 after %3 min").arg(*pool, member->addr).arg(*minutes));
}

std::optional<qint64> EntryPoolSelection::reportEngagementOnce(
    const QString& key, const QString& host, const QString& pool, const EntryCandidate& member, qint64 originPort)
{
    const QString dial = entryDialText(member, originPort);
    const qint64 now = m_pool.nowMs();
    auto found = m_engagements.find(key);
    if (found == m_engagements.end() || found->dial != dial) {
        m_engagements.insert(key, EntryEngagement { dial, now, false });
        return std::nullopt;
    }
    if (found->reported || now - found->sinceMs < kEngagedAfterMs)
        return std::nullopt;
    found->reported = true;
    EntryProbeReport report;
    report.host = host;
    report.pool = pool;
    report.addr = member.addr;
    report.port = member.port == 0 ? originPort : member.port;
    report.success = true;
    report.selected = true;
    report.sampledAtSeconds = seconds(now);
    m_pool.addProbeReport(report);
    return (now - found->sinceMs) / 60000;
}

// --- lanes ---------------------------------------------------------------------------------

std::optional<EntryLaneSplit> EntryPoolSelection::laneSplitFor(const EntryPoolSnapshot& snapshot, const QString& poolId)
{
    const QList<EntryCandidate>* candidates = snapshot.pool(poolId);
    if (!candidates)
        return std::nullopt;
    if (!snapshot.lanes)
        return std::nullopt;
    std::optional<EntryLaneSplit> split = snapshot.lanes->splitPool(poolId, *candidates);
    if (!split || split->code)
        return split;
    if (snapshot.pool(laneKey(poolId, EntryLaneKind::dedicated)) || snapshot.pool(laneKey(poolId, EntryLaneKind::public_))) {
        if (m_pool.dependencies().recordLane)
            m_pool.dependencies().recordLane(QStringLiteral("lanes_members_mismatch"), poolId, true, Json::object());
        return EntryLaneSplit::rejected(QStringLiteral("lanes_members_mismatch"));
    }
    return split;
}

bool EntryPoolSelection::lanesActive(const QString& poolId)
{
    if (!m_lanePools.contains(poolId))
        return false;
    const std::optional<EntryPoolSnapshot> snapshot = m_pool.usableSnapshot();
    if (!snapshot)
        return false;
    const std::optional<EntryLaneSplit> split = laneSplitFor(*snapshot, poolId);
    return split && !split->code;
}

std::optional<EntryLaneKind> EntryPoolSelection::laneKindOf(const QString& poolId, const QString& poolKey) const
{
    if (poolKey == laneKey(poolId, EntryLaneKind::dedicated))
        return EntryLaneKind::dedicated;
    if (poolKey == laneKey(poolId, EntryLaneKind::public_))
        return EntryLaneKind::public_;
    return std::nullopt;
}

void EntryPoolSelection::activateLanes(const QString& poolId)
{
    m_lanePools.insert(poolId);
}

void EntryPoolSelection::adoptLaneSplit(const QString& poolId)
{
    const QString publicKey = laneKey(poolId, EntryLaneKind::public_);
    m_engagements.remove(publicKey);
    m_publicLaneKeys.remove(publicKey);
    m_lanePools.insert(poolId);
}

void EntryPoolSelection::forgetPool(const QString& poolId)
{
    if (!m_lanePools.remove(poolId))
        return;
    for (EntryLaneKind lane : { EntryLaneKind::dedicated, EntryLaneKind::public_ })
        m_pool.mutableState().removeKey(laneKey(poolId, lane));
    const QString publicKey = laneKey(poolId, EntryLaneKind::public_);
    m_engagements.remove(publicKey);
    m_publicLaneKeys.remove(publicKey);
}

void EntryPoolSelection::forgetAllLanes()
{
    const QList<QString> pools(m_lanePools.begin(), m_lanePools.end());
    for (const QString& poolId : pools)
        forgetPool(poolId);
    for (const QString& key : std::as_const(m_publicLaneKeys))
        m_engagements.remove(key);
    m_publicLaneKeys.clear();
}

namespace {

std::optional<EntryLaneKind> laneHolding(const EntryLaneSplit& split, const EntryCandidate& candidate)
{
    if (split.dedicated.contains(candidate))
        return EntryLaneKind::dedicated;
    if (split.publicLane.contains(candidate))
        return EntryLaneKind::public_;
    return std::nullopt;
}

} // namespace

void EntryPoolSelection::laneMarkFailed(const QString& poolId, const EntryCandidate& candidate, qint64 now, qint64 originPort)
{
    if (!m_lanePools.contains(poolId))
        return;
    const std::optional<EntryPoolSnapshot> snapshot = m_pool.usableSnapshot();
    const std::optional<EntryLaneSplit> split = snapshot ? laneSplitFor(*snapshot, poolId) : std::nullopt;
    if (!split || split->code)
        return;
    const std::optional<EntryLaneKind> lane = laneHolding(*split, candidate);
    if (!lane)
        return;
    const QString key = laneKey(poolId, *lane);
    m_pool.mutableState().markFailed(key, candidate, now);
    const auto found = m_engagements.constFind(key);
    if (found != m_engagements.constEnd() && found->dial == entryDialText(candidate, originPort))
        m_engagements.remove(key);
}

void EntryPoolSelection::laneRecordSuccess(const QString& poolId, const EntryCandidate& candidate, qint64 now)
{
    if (!m_lanePools.contains(poolId))
        return;
    const std::optional<EntryPoolSnapshot> snapshot = m_pool.usableSnapshot();
    const std::optional<EntryLaneSplit> split = snapshot ? laneSplitFor(*snapshot, poolId) : std::nullopt;
    if (!split || split->code)
        return;
    if (const std::optional<EntryLaneKind> lane = laneHolding(*split, candidate))
        m_pool.mutableState().recordProbeSuccess(laneKey(poolId, *lane), candidate, now, false);
}

std::optional<EntryCandidate> EntryPoolSelection::markLaneEntryFailed(
    const ServerNode& node, const ServerNode& laneNode, EntryLaneKind lane)
{
    const std::optional<QString> pool = entryForNode(node);
    if (!pool)
        return std::nullopt;
    const std::optional<EntryPoolSnapshot> snapshot = m_pool.usableSnapshot();
    const std::optional<EntryLaneSplit> split = snapshot ? laneSplitFor(*snapshot, *pool) : std::nullopt;
    if (!split || split->code)
        return std::nullopt;
    const qint64 originPort = entryPoolOriginPort(node);
    const std::optional<EntryCandidate> member = memberForNode(*pool, laneNode, originPort);
    if (!member)
        return std::nullopt;
    const QList<EntryCandidate>& list = lane == EntryLaneKind::dedicated ? split->dedicated : split->publicLane;
    if (!list.contains(*member))
        return std::nullopt;
    const qint64 now = m_pool.nowMs();
    m_pool.mutableState().markFailed(*pool, *member, now);
    const auto found = m_engagements.constFind(*pool);
    if (found != m_engagements.constEnd() && found->dial == entryDialText(*member, originPort))
        m_engagements.remove(*pool);
    laneMarkFailed(*pool, *member, now, originPort);
    return member;
}

bool EntryPoolSelection::isLaneExhausted(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind lane)
{
    const std::optional<QString> pool = entryForNode(node);
    if (!pool || !m_lanePools.contains(*pool))
        return false;
    const std::optional<EntryPoolSnapshot> snapshot = m_pool.usableSnapshot();
    if (!snapshot || !snapshot->lanes)
        return false;
    const QList<EntryCandidate>* candidates = snapshot->pool(*pool);
    if (!candidates || snapshot->pool(laneKey(*pool, EntryLaneKind::dedicated)) || snapshot->pool(laneKey(*pool, EntryLaneKind::public_)))
        return false;
    const std::optional<EntryLaneSplit> split = snapshot->lanes->splitPool(*pool, *candidates);
    if (!split || split->code)
        return false;
    const std::optional<EntryCandidate> member = memberForNode(*pool, laneNode, entryPoolOriginPort(node));
    const QList<EntryCandidate>& list = lane == EntryLaneKind::dedicated ? split->dedicated : split->publicLane;
    if (!member || member->probeOnly || !list.contains(*member))
        return false;
    const QString key = laneKey(*pool, lane);
    const std::optional<EntryCandidate> current = m_pool.mutableState().peekCurrent(key);
    if (!current || current->key() != member->key())
        return false;
    const QSet<QString> recent = m_pool.mutableState().recentFailures(key, m_pool.nowMs());
    for (const EntryCandidate& c : m_pool.mutableState().membersOf(key))
        if (!c.probeOnly && c.key() != member->key() && !recent.contains(c.key()))
            return false;
    return true;
}

void EntryPoolSelection::restoreLaneEntry(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind lane)
{
    const std::optional<QString> pool = entryForNode(node);
    if (!pool)
        return;
    const std::optional<EntryCandidate> member = memberForNode(*pool, laneNode, entryPoolOriginPort(node));
    if (!member)
        return;
    m_pool.mutableState().restoreEntry(laneKey(*pool, lane), *member, true);
    if (lane == EntryLaneKind::dedicated)
        m_pool.mutableState().restoreEntry(*pool, *member, false);
}

void EntryPoolSelection::noteEngagedPublicLane(const ServerNode& node, const ServerNode& publicLaneNode)
{
    const std::optional<QString> pool = entryForNode(node);
    const std::optional<QString> host = matchedHostKey(node);
    if (!pool || !host)
        return;
    const std::optional<EntryPoolSnapshot> snapshot = m_pool.usableSnapshot();
    const std::optional<EntryLaneSplit> split = snapshot ? laneSplitFor(*snapshot, *pool) : std::nullopt;
    if (!split || split->code)
        return;
    const qint64 originPort = entryPoolOriginPort(node);
    const std::optional<EntryCandidate> member = memberForNode(*pool, publicLaneNode, originPort);
    if (!member || !split->publicLane.contains(*member))
        return;
    const QString key = laneKey(*pool, EntryLaneKind::public_);
    const std::optional<EntryCandidate> current = m_pool.mutableState().currentFor(key);
    if (!current || current->key() != member->key())
        return;
    m_publicLaneKeys.insert(key);
    reportEngagementOnce(key, *host, *pool, *member, originPort);
}
