/*
 * Judges two lanes from successive counter samples and closed flows, and keeps the swap limits and
 * latches that restrain the reaction. evaluate() parses all three documents first, then ages out
 * old observations, takes in new flows, and finally compares each lane with its previous sample
 * and its baseline. recordSwap() accounts for a swap against the limits, while markSwapped()
 * restarts the lane's observations; the two keep separate times. Flow revisions, close times and
 * the close watermark are shared by both lanes and prevent a flow from being counted twice.
 */
#include "app/egress/entry_lane_health.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace {

// Flows count by their close time: at 100000 a flow closed at 80000 still counts, one closed at
// 79999 does not.
constexpr qint64 kFlowWindowMs = 20000;
constexpr qint64 kSwapIntervalMs = 60000;
constexpr qint64 kSuppressionWindowMs = 600000;
constexpr int kSuppressionSwaps = 3;
constexpr qint64 kBlackholeMs = 10000;
constexpr qint64 kBlackholeUploadBytes = 8192;
constexpr int kFlowMapLimit = 8192;

const QString kDedicatedTag = QStringLiteral("proxy");
const QString kPublicTag = QStringLiteral("p2");

bool isFailedCloseReason(const QString& reason)
{
    static const QSet<QString> failed { QStringLiteral("outbound_connect_timeout"), QStringLiteral("outbound_connect_refused"),
        QStringLiteral("outbound_connect_failed"), QStringLiteral("tls_handshake_failed"), QStringLiteral("protocol_handshake_failed"),
        QStringLiteral("first_byte_timeout") };
    return failed.contains(reason);
}

// Gives none for an absent key, a float, a value below the minimum or an unsigned value beyond the
// signed range, which would otherwise turn negative in the conversion.
std::optional<qint64> integerAtLeast(const Json& object, const char* key, qint64 minimum)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned() && it->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    const qint64 value = it->get<qint64>();
    if (value < minimum)
        return std::nullopt;
    return value;
}

std::optional<QString> entryLaneHealthText(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return toQString(it->get<std::string>());
}

std::optional<Json> decode(const QString& text)
{
    return parseJson(text.toUtf8());
}

} // namespace

QString laneName(EntryLaneKind lane)
{
    return lane == EntryLaneKind::dedicated ? QStringLiteral("dedicated") : QStringLiteral("public");
}

std::optional<LaneEgressSample> LaneEgressSample::parse(const Json& report, const QString& expectedTag)
{
    if (!report.is_object())
        return std::nullopt;
    const std::optional<qint64> schema = integerAtLeast(report, "schema_version", 1);
    if (!schema || *schema != 1)
        return std::nullopt;
    // An absent tag compares unequal to the expected text and is rejected together with a wrong
    // one.
    if (entryLaneHealthText(report, "outbound_tag") != expectedTag)
        return std::nullopt;
    // The scope stays a text, since twenty digits can exceed a 64-bit integer; it is only compared
    // for equality.
    static const QRegularExpression scopePattern(QStringLiteral("^[1-9][0-9]{0,19}$"));
    const std::optional<QString> scope = entryLaneHealthText(report, "scope_id");
    if (!scope || !scopePattern.match(*scope).hasMatch())
        return std::nullopt;
    const std::optional<qint64> up = integerAtLeast(report, "upload_bytes", 0);
    const std::optional<qint64> down = integerAtLeast(report, "download_bytes", 0);
    if (!up || !down)
        return std::nullopt;
    // The breaker state is optional: without a boolean "healthy" the sample is still valid, and
    // evaluate() counts it as not unhealthy.
    LaneEgressSample sample { *scope, *up, *down, std::nullopt };
    const auto breaker = report.find("breaker");
    if (breaker != report.end() && breaker->is_object()) {
        const auto healthy = breaker->find("healthy");
        if (healthy != breaker->end() && healthy->is_boolean())
            sample.breakerHealthy = healthy->get<bool>();
    }
    return sample;
}

std::optional<LaneFlowRecord> LaneFlowRecord::parse(const Json& flow)
{
    if (!flow.is_object())
        return std::nullopt;
    const std::optional<QString> id = entryLaneHealthText(flow, "flow_id");
    const std::optional<qint64> revision = integerAtLeast(flow, "record_revision", 1);
    const std::optional<QString> tag = entryLaneHealthText(flow, "outbound_tag");
    const std::optional<QString> host = entryLaneHealthText(flow, "target_host");
    const std::optional<QString> reason = entryLaneHealthText(flow, "close_reason");
    const std::optional<qint64> bytesDown = integerAtLeast(flow, "bytes_down", 0);
    const std::optional<qint64> closedAt = integerAtLeast(flow, "close_unix_ms", 1);
    // The host may be empty, but its key must be there; an empty flow id is refused because it is
    // the key of the flow maps.
    if (!id || id->isEmpty() || !revision || !tag || !host || !reason || !bytesDown || !closedAt)
        return std::nullopt;
    // The start is derived from the close: closed at 50000 after 3000 ms gives 47000. Without a
    // usable duration the flow counts as started when it closed.
    const qint64 duration = integerAtLeast(flow, "duration_ms", 0).value_or(0);
    return LaneFlowRecord { *id, *revision, *tag, *host, *reason, *bytesDown, *closedAt, *closedAt - duration };
}

EntryLaneHealth::EntryLaneHealth() = default;

// Drops only what was observed. Swap times and suppression stay, so a swap or a new scope does not
// lift the limits.
void EntryLaneHealth::clear(Record& r)
{
    r.lastSample.reset();
    r.baselineSample.reset();
    r.baselineAtMs.reset();
    r.unhealthyStreak = 0;
    r.recentFlows.clear();
}

void EntryLaneHealth::clearObservations(EntryLaneKind lane)
{
    clear(record(lane));
}

void EntryLaneHealth::reset(std::optional<qint64> resetAtMs, bool keepHistory)
{
    clearLatches();
    if (keepHistory) {
        // The tracked flows move to the ignored set before the maps are emptied below; afterwards
        // their ids would be lost.
        for (auto it = m_flowCloseTimes.cbegin(); it != m_flowCloseTimes.cend(); ++it)
            m_ignoredFlows.insert(it.key(), it.value());
        // Keeps the most recently closed entries: with 8200 ignored flows the 8 with the oldest
        // close times go, equal times being ordered by id.
        if (m_ignoredFlows.size() > kFlowMapLimit) {
            std::vector<std::pair<qint64, QString>> byClose;
            for (auto it = m_ignoredFlows.cbegin(); it != m_ignoredFlows.cend(); ++it)
                byClose.emplace_back(it.value(), it.key());
            std::sort(byClose.begin(), byClose.end());
            const size_t surplus = byClose.size() - kFlowMapLimit;
            for (size_t i = 0; i < surplus; ++i)
                m_ignoredFlows.remove(byClose[i].second);
        }
    } else {
        m_ignoredFlows.clear();
    }
    // Here the swap history goes too, with or without keepHistory. This is the one place that
    // lifts a suppression.
    for (Record* r : { &m_dedicated, &m_public }) {
        clear(*r);
        r->disruptiveSwapTimes.clear();
        r->lastRecordedSwapAtMs.reset();
        r->lastSwapAtMs.reset();
        r->suppressed = false;
    }
    m_flowRevisions.clear();
    m_flowCloseTimes.clear();
    m_flowOrder.clear();
    // With the watermark back at zero, old flows are held off by the ignored set, the reset time
    // and the flow window.
    m_closeWatermark = 0;
    m_resetAtMs = resetAtMs;
}

// Leaves m_flowOrder alone; evaluate() erases the matching entries itself.
void EntryLaneHealth::forgetFlow(const QString& id)
{
    m_flowRevisions.remove(id);
    m_flowCloseTimes.remove(id);
}

// Gives none, before any state changes, when one of the three documents does not parse. Otherwise
// each call counts as one tick: it advances the watermark, the breaker streaks and the last
// samples, so calling it twice on the same input is not neutral.
std::optional<LaneHealthVerdict> EntryLaneHealth::evaluate(
    const QString& dedicatedReport, qint64 nowMs, const QString& publicReport, const QString& flowsText)
{
    const std::optional<Json> flowsDocument = decode(flowsText);
    const std::optional<Json> dedicatedJson = decode(dedicatedReport);
    const std::optional<Json> publicJson = decode(publicReport);
    const std::optional<LaneEgressSample> dedicatedSample
        = dedicatedJson ? LaneEgressSample::parse(*dedicatedJson, kDedicatedTag) : std::nullopt;
    const std::optional<LaneEgressSample> publicSample = publicJson ? LaneEgressSample::parse(*publicJson, kPublicTag) : std::nullopt;
    if (!flowsDocument || !flowsDocument->is_object() || !flowsDocument->contains("flows") || !(*flowsDocument)["flows"].is_array()
        || !dedicatedSample || !publicSample)
        return std::nullopt;

    const qint64 cutoff = nowMs - kFlowWindowMs;
    const std::pair<EntryLaneKind, const LaneEgressSample*> lanes[]
        = { { EntryLaneKind::dedicated, &*dedicatedSample }, { EntryLaneKind::public_, &*publicSample } };
    for (const auto& [lane, sample] : lanes) {
        Record& r = record(lane);
        // Counters are comparable only within one scope and while neither runs backwards. A new
        // scope or a smaller number means a fresh count, so the old observations are dropped and
        // this sample becomes the first.
        const bool continues = r.lastSample && r.lastSample->scopeId == sample->scopeId && sample->uploadBytes >= r.lastSample->uploadBytes
            && sample->downloadBytes >= r.lastSample->downloadBytes;
        if (!continues)
            clear(r);
        for (auto it = r.recentFlows.begin(); it != r.recentFlows.end();)
            it = it->second.closedAtMs < cutoff ? r.recentFlows.erase(it) : std::next(it);
    }

    // The old watermark is fixed before the loop, so flows of one document do not shut each other
    // out whatever their order. If it stands at 70000, flows closed at 75000 and then 72000 both
    // pass, and the next tick starts from 75000.
    const qint64 previousWatermark = m_closeWatermark;
    qint64 highest = m_closeWatermark;
    for (const Json& item : (*flowsDocument)["flows"]) {
        const std::optional<LaneFlowRecord> flow = LaneFlowRecord::parse(item);
        // A close time in the future is skipped before it can raise the watermark, which would
        // hide the flows closed until then.
        if (!flow || flow->closedAtMs > nowMs)
            continue;
        highest = std::max(highest, flow->closedAtMs);
        if (flow->closedAtMs <= previousWatermark || flow->closedAtMs < cutoff || (m_resetAtMs && flow->closedAtMs < *m_resetAtMs)
            || m_ignoredFlows.contains(flow->flowId))
            continue;
        // An unknown flow reads as revision 0 and parsed revisions start at 1, so a first sight
        // passes; later only a higher revision replaces the stored record.
        if (flow->revision <= m_flowRevisions.value(flow->flowId, 0))
            continue;
        // Each id enters the order list once, even when a newer revision arrives, to keep the list
        // in step with the revision map.
        if (!m_flowRevisions.contains(flow->flowId))
            m_flowOrder.push_back(flow->flowId);
        m_flowRevisions.insert(flow->flowId, flow->revision);
        m_flowCloseTimes.insert(flow->flowId, flow->closedAtMs);
        std::optional<EntryLaneKind> lane;
        if (flow->outboundTag == kDedicatedTag)
            lane = EntryLaneKind::dedicated;
        else if (flow->outboundTag == kPublicTag)
            lane = EntryLaneKind::public_;
        // Flows of other outbounds are remembered but charged to neither lane.
        if (!lane)
            continue;
        Record& r = record(*lane);
        // A flow that began before the lane's last swap says nothing about the lane after it and
        // is left out, even if it closed later.
        if (!r.lastSwapAtMs || flow->startedAtMs >= *r.lastSwapAtMs)
            r.recentFlows[flow->flowId] = *flow;
    }
    m_closeWatermark = highest;
    // Forgets the flows that were inserted first until 8192 remain, then erases their order
    // entries in one step instead of shifting the vector for each.
    size_t dropped = 0;
    while (m_flowOrder.size() - dropped > size_t(kFlowMapLimit))
        forgetFlow(m_flowOrder[dropped++]);
    m_flowOrder.erase(m_flowOrder.begin(), m_flowOrder.begin() + qsizetype(dropped));

    LaneHealthVerdict verdict;
    for (const auto& [lane, sample] : lanes) {
        Record& r = record(lane);
        // Copied because lastSample is overwritten at the end of the pass. It is empty on the
        // first sample after a clear, and then neither the breaker nor the blackhole rule can
        // fire.
        const std::optional<LaneEgressSample> previous = r.lastSample;
        // The streak needs consecutive unhealthy samples; a healthy or unknown breaker sets it
        // back to zero.
        r.unhealthyStreak = sample->breakerHealthy == std::optional<bool>(false) ? r.unhealthyStreak + 1 : 0;
        const bool progressed = previous && sample->downloadBytes > previous->downloadBytes;
        bool carried = false;
        for (const auto& [id, flow] : r.recentFlows)
            carried = carried || flow.bytesDown > 0;
        std::optional<QString> code;
        // One recent flow that received bytes proves the lane works and rules out the verdicts
        // below, however many others failed.
        if (!r.suppressed && !carried) {
            int failed = 0;
            QSet<QString> hosts;
            for (const auto& [id, flow] : r.recentFlows) {
                if (!isFailedCloseReason(flow.closeReason))
                    continue;
                ++failed;
                if (!flow.targetHost.isEmpty())
                    hosts.insert(flow.targetHost);
            }
            // Two distinct hosts are required so that a single dead site does not condemn the
            // lane: three timeouts to A, A and B qualify, three to A do not. Failures without a
            // host count towards the three only. The breaker rule needs two unhealthy samples in a
            // row and a download count that stood still since the last tick.
            if (failed >= 3 && hosts.size() >= 2)
                code = QStringLiteral("lane_fail_") + laneName(lane);
            else if (r.unhealthyStreak >= 2 && previous && sample->downloadBytes == previous->downloadBytes)
                code = QStringLiteral("lane_breaker_open_") + laneName(lane);
        }
        // The baseline marks the last sign of life, and silence is measured from there. With a
        // baseline at 50000 of 1000 bytes up and 500 down, a sample at 60000 with 9192 up and
        // still 500 down is a blackhole: 10 seconds and 8192 bytes without an answer. The baseline
        // stays put after that, so the action repeats each tick until the lane receives, is
        // cleared or is suppressed.
        if (!previous || progressed || carried) {
            r.baselineSample = *sample;
            r.baselineAtMs = nowMs;
        } else if (!code && !r.suppressed && r.baselineSample && r.baselineAtMs && nowMs - *r.baselineAtMs >= kBlackholeMs
            && sample->downloadBytes == r.baselineSample->downloadBytes
            && sample->uploadBytes - r.baselineSample->uploadBytes >= kBlackholeUploadBytes) {
            code = QStringLiteral("lane_blackhole_") + laneName(lane);
        }
        if (code)
            verdict.actions.append(LaneHealthAction { lane, *code });
        r.lastSample = *sample;
        if (lane == EntryLaneKind::public_)
            verdict.publicLaneProgressed = progressed;
    }
    return verdict;
}

bool EntryLaneHealth::isSuppressed(EntryLaneKind lane) const
{
    return record(lane).suppressed;
}

// Measures from the last swap accepted by recordSwap(), not from markSwapped(): one recorded at
// 100000 permits the next from 160000.
bool EntryLaneHealth::canSwapNow(EntryLaneKind lane, qint64 nowMs) const
{
    const Record& r = record(lane);
    return !r.suppressed && (!r.lastRecordedSwapAtMs || nowMs - *r.lastRecordedSwapAtMs >= kSwapIntervalMs);
}

// Returns false and changes nothing when the swap is not allowed. intervalExempt lifts the minimum
// interval but not a suppression.
bool EntryLaneHealth::recordSwap(EntryLaneKind lane, qint64 nowMs, bool intervalExempt, LaneSwapKind kind)
{
    Record& r = record(lane);
    if (r.suppressed)
        return false;
    if (!intervalExempt && !canSwapNow(lane, nowMs))
        return false;
    r.lastRecordedSwapAtMs = nowMs;
    // Old entries go before the new one is counted. Disruptive swaps at 0, 200000 and 500000
    // suppress the lane; at 0, 300000 and 600000 they do not, as the first has just expired. A
    // failback restarts the interval without adding to the count.
    r.disruptiveSwapTimes.removeIf([nowMs](qint64 at) { return at <= nowMs - kSuppressionWindowMs; });
    if (kind == LaneSwapKind::disruptive)
        r.disruptiveSwapTimes.append(nowMs);
    // The swap that reaches the limit is itself still granted; the suppression holds from the next
    // one on.
    if (r.disruptiveSwapTimes.size() >= kSuppressionSwaps)
        r.suppressed = true;
    return true;
}

// Makes the next sample a first one with a new baseline, and shuts out flows started before nowMs.
void EntryLaneHealth::markSwapped(EntryLaneKind lane, qint64 nowMs)
{
    Record& r = record(lane);
    r.lastSwapAtMs = nowMs;
    clear(r);
}

// Not a pure query: a latch that differs in node or entry is outdated and is erased here, so
// returning to the earlier pair later is not blocked.
bool EntryLaneHealth::isLatched(EntryLaneKind lane, const std::optional<QString>& entryKey, const QString& nodeKey)
{
    const auto it = m_latches.find(lane);
    if (it == m_latches.end())
        return false;
    if (it->second.nodeKey == nodeKey && it->second.entryKey == entryKey)
        return true;
    m_latches.erase(it);
    return false;
}

// True only when the latch is newly set, so a caller can act once per pair of entry and node. A
// lane holds one latch, and a new pair replaces it.
bool EntryLaneHealth::latchCollapse(EntryLaneKind lane, const std::optional<QString>& entryKey, const QString& nodeKey)
{
    if (isLatched(lane, entryKey, nodeKey))
        return false;
    m_latches[lane] = Latch { nodeKey, entryKey };
    return true;
}

// Compares the entry alone; a change of node is left for isLatched() to notice.
void EntryLaneHealth::dropStaleLatch(EntryLaneKind lane, const std::optional<QString>& entryKey)
{
    const auto it = m_latches.find(lane);
    if (it != m_latches.end() && it->second.entryKey != entryKey)
        m_latches.erase(it);
}
