/*
 * Keeps connection records in a bounded queue and hands them out as JSON until an uploader
 * confirms them. A record enters through open at revision 1, finish closes it and raises the
 * revision, pending lists the closed records not yet confirmed, and acknowledge marks the revision
 * that arrived. Methods that touch the queue hold the same mutex while they do. Records are
 * appended at the back and dropped from the front, so they stay in the order they were opened.
 */
#include "flow_log.h"

#include <algorithm>
#include <chrono>
#include <openssl/rand.h>

namespace zyn {

using nlohmann::json;

// This is wall-clock time, which can jump when the system clock is set; toJson allows for that
// when it works out a duration.
int64_t unixMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string FlowLog::open(const FlowRecord& initial)
{
    FlowRecord r = initial;
    uint8_t raw[16];
    RAND_bytes(raw, sizeof raw);
    static const char* hex = "0123456789abcdef";
    r.flowId.clear();
    // Each byte gives two digits, high half first: 0xa7 becomes "a7". The 16 bytes make the 32
    // characters that acknowledge insists on.
    for (uint8_t b : raw) {
        r.flowId.push_back(hex[b >> 4]);
        r.flowId.push_back(hex[b & 15]);
    }
    r.revision = 1;
    // Zero stands for "not given"; a start time set by the caller is kept.
    if (r.startedAtMs == 0)
        r.startedAtMs = unixMillis();
    std::lock_guard g(lock_);
    records_.push_back(r);
    // An unconfirmed record is counted before it goes, since its data cannot be delivered
    // afterwards. With 10000 records held, the next open drops one, the oldest.
    while (records_.size() > kCapacity) {
        if (records_.front().acknowledgedRevision < records_.front().revision)
            ++droppedPending_;
        records_.pop_front();
    }
    return r.flowId;
}

void FlowLog::finish(
    const std::string& flowId, const std::string& outboundTag, const std::string& state, const std::string& error, int64_t up, int64_t down)
{
    std::lock_guard g(lock_);
    // Searching from the back reaches recently opened flows first. An id that the ring has already
    // dropped matches nothing, and the call then changes nothing.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (it->flowId != flowId)
            continue;
        it->outboundTag = outboundTag;
        it->state = state;
        it->error = error;
        it->uploadBytes = up;
        it->downloadBytes = down;
        it->endedAtMs = unixMillis();
        // The higher revision makes the record pending even if revision 1 was acknowledged while
        // the flow was open, because an acknowledged 1 is below the new 2.
        ++it->revision;
        return;
    }
}

void FlowLog::setOutbound(const std::string& flowId, const std::string& outboundTag)
{
    std::lock_guard g(lock_);
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (it->flowId == flowId) {
            it->outboundTag = outboundTag;
            return;
        }
    }
}

namespace {
// A failed dial is named with the client's close reasons of a failed flow.
std::string closeReason(const FlowRecord& r)
{
    if (r.state != "failed")
        return r.state;
    auto has = [&](const char* s) { return r.error.find(s) != std::string::npos; };
    // The first match wins, so the order matters: "tls handshake timed out" is reported as
    // tls_handshake_failed, not as a timeout. The search is case-sensitive.
    if (has("tls handshake"))
        return "tls_handshake_failed";
    if (has("timed out"))
        return "outbound_connect_timeout";
    if (has("refused"))
        return "outbound_connect_refused";
    return "outbound_connect_failed";
}
} // namespace

json FlowLog::toJson(const FlowRecord& r)
{
    json j = {
        { "flow_id", r.flowId },
        { "record_revision", r.revision },
        { "record_key", r.flowId + ":" + std::to_string(r.revision) },
        { "inbound_tag", r.inboundTag },
        { "outbound_tag", r.outboundTag },
        { "network", r.network },
        { "target_host", r.targetHost },
        { "target_port", r.targetPort },
        { "rule_index", r.ruleIndex },
        { "state", r.state },
        { "upload_bytes", r.uploadBytes },
        { "download_bytes", r.downloadBytes },
        { "started_at_unix_ms", r.startedAtMs },
    };
    // An open flow keeps this key with a null value, whereas an empty error or session id leaves
    // its key out.
    j["ended_at_unix_ms"] = r.endedAtMs ? json(r.endedAtMs) : json(nullptr);
    if (!r.error.empty())
        j["error"] = r.error;
    if (!r.connectionSessionId.empty())
        j["connection_session_id"] = r.connectionSessionId;
    // The close summary the client's uploader reads; it skips records without close_unix_ms.
    if (r.endedAtMs) {
        j["close_unix_ms"] = r.endedAtMs;
        j["close_reason"] = closeReason(r);
        // If the clock was set back during the flow, a start of 5000 and an end of 4800 give 0
        // instead of -200.
        j["duration_ms"] = std::max<int64_t>(0, r.endedAtMs - r.startedAtMs);
        j["bytes_up"] = r.uploadBytes;
        j["bytes_down"] = r.downloadBytes;
    }
    return j;
}

json FlowLog::recent(uint32_t limit) const
{
    std::lock_guard g(lock_);
    json flows = json::array();
    // Capping n at the queue size keeps the subtraction below from wrapping. With 5 records and a
    // limit of 2, indexes 3 and 4 are returned, the newest two with the older one first.
    size_t n = std::min<size_t>(limit, records_.size());
    for (size_t i = records_.size() - n; i < records_.size(); ++i)
        flows.push_back(toJson(records_[i]));
    return { { "flows", flows } };
}

json FlowLog::pending(uint32_t limit) const
{
    std::lock_guard g(lock_);
    json flows = json::array();
    uint64_t waiting = 0;
    for (const auto& r : records_) {
        // Only closed connections have a summary to deliver; an open one is pending once it closes.
        if (r.endedAtMs == 0 || r.acknowledgedRevision >= r.revision)
            continue;
        // Counted before the limit is applied, so "pending" is the full backlog even when fewer
        // flows are returned.
        ++waiting;
        if (flows.size() < limit)
            flows.push_back(toJson(r));
    }
    return { { "flows", flows }, { "pending", waiting }, { "dropped", droppedPending_ } };
}

int FlowLog::acknowledge(const json& keys)
{
    if (!keys.is_array())
        return -1;
    // The whole list is checked before the lock is taken and a record is touched, so one malformed
    // key returns -1 with nothing acknowledged.
    std::vector<std::pair<std::string, uint32_t>> parsed;
    for (const auto& k : keys) {
        std::string id;
        long long rev = -1;
        if (k.is_string()) {
            const std::string s = k.get<std::string>();
            auto colon = s.rfind(':');
            if (colon == std::string::npos)
                return -1;
            id = s.substr(0, colon);
            try {
                size_t used = 0;
                rev = std::stoll(s.substr(colon + 1), &used);
                // stoll stops at the first character that is no digit. For "2x" it uses 1 of 2
                // characters, and the key is refused; an empty revision throws and ends the same
                // way.
                if (used != s.size() - colon - 1)
                    return -1;
            } catch (...) {
                return -1;
            }
        } else if (k.is_object() && k.contains("flow_id") && k["flow_id"].is_string() && k.contains("record_revision")
            && k["record_revision"].is_number_integer()) {
            id = k["flow_id"].get<std::string>();
            rev = k["record_revision"].get<long long>();
        } else {
            return -1;
        }
        // The upper bound is the largest uint32_t, so the cast below loses nothing.
        if (id.size() != 32 || rev < 1 || rev > 4294967295LL)
            return -1;
        parsed.emplace_back(id, static_cast<uint32_t>(rev));
    }
    std::lock_guard g(lock_);
    int count = 0;
    // A key given twice counts once, since the second time rev is no longer above
    // acknowledgedRevision. A revision higher than the record's own is ignored, as is an id no
    // longer held.
    for (const auto& [id, rev] : parsed) {
        for (auto& r : records_) {
            // Acknowledging an older revision leaves the newer one pending.
            if (r.flowId == id && rev <= r.revision && rev > r.acknowledgedRevision) {
                r.acknowledgedRevision = rev;
                ++count;
            }
        }
    }
    return count;
}

} // namespace zyn
