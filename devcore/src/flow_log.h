#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace zyn {

struct FlowRecord {
    std::string flowId; // 32 lower-case hex digits
    uint32_t revision = 1;
    std::string inboundTag;
    std::string outboundTag;
    std::string network = "tcp";
    std::string targetHost;
    uint16_t targetPort = 0;
    int ruleIndex = -1; // -1: no rule matched, the default outbound carried it
    std::string state = "open"; // open, closed, blocked, failed
    std::string error;
    std::string connectionSessionId; // from the configuration's observability section
    int64_t uploadBytes = 0;
    int64_t downloadBytes = 0;
    int64_t startedAtMs = 0;
    int64_t endedAtMs = 0;
    uint32_t acknowledgedRevision = 0;
};

// Connection records kept across engine restarts, so the records of a session can still be
// uploaded after it stopped. Each change bumps the revision; a record is pending until its
// current revision was acknowledged.
class FlowLog {
public:
    static constexpr size_t kCapacity = 10000;

    std::string open(const FlowRecord& initial);
    void finish(const std::string& flowId, const std::string& outboundTag, const std::string& state, const std::string& error, int64_t up,
        int64_t down);
    // The outbound that really carries a flow, when a fallback took over.
    void setOutbound(const std::string& flowId, const std::string& outboundTag);
    nlohmann::json recent(uint32_t limit) const;
    // Closed records whose current revision was not acknowledged yet, oldest first, with the
    // number of them ("pending") and of those the ring dropped unacknowledged ("dropped").
    nlohmann::json pending(uint32_t limit) const;
    // Keys are "flow_id:revision" texts or {"flow_id", "record_revision"} objects. Returns the
    // number of records acknowledged, or -1 for a malformed list.
    int acknowledge(const nlohmann::json& keys);

private:
    static nlohmann::json toJson(const FlowRecord& r);
    mutable std::mutex lock_;
    std::deque<FlowRecord> records_;
    uint64_t droppedPending_ = 0;
};

int64_t unixMillis();

} // namespace zyn
