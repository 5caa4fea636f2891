#pragma once

#include "core_config.h"
#include "flow_log.h"
#include "outbound.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio {
class io_context;
class thread_pool;
} // namespace asio

namespace zyn {

struct TagCounters {
    std::atomic<int64_t> up { 0 };
    std::atomic<int64_t> down { 0 };
};

struct ListenerInfo {
    std::string tag;
    std::string protocol; // "socks", "http", "mixed"
    std::string address;
    uint16_t port;
};

struct RouteDecision {
    int ruleIndex = -1;
    std::string tag;
    std::string fallbackTag;
};

// What one engine run may take of the host.
struct EngineLimits {
    // Connections open at once; one more is accepted and closed at once.
    size_t maxConnections = 1024;
    // Workers that run dials (connect and protocol handshakes, which block within their
    // budget); the connections themselves never hold a thread.
    size_t dialWorkers = 8;
};

// The running proxy engine of one zyn_begin: listeners, outbounds, routing and sessions.
// Threads: one event loop thread serves every listener and connection (handshakes, relaying,
// time-outs), and a fixed pool of dial workers opens outbound streams. The number of threads
// does not grow with connections. stop() closes everything and joins all threads before it
// returns. Every public call may come from any thread except the loop's own.
class Engine {
public:
    static std::unique_ptr<Engine> start(CoreConfig config, FlowLog& flows, const EngineLimits& limits, std::string& error, int& code);
    ~Engine();
    void stop();

    RouteDecision route(const std::string& host, uint16_t port, const std::string& network) const;
    int terminateSessions(const std::string* tag); // nullptr: all
    bool setActiveOutbound(const std::string& tag);

    int64_t totalUp() const { return totalUp_.load(); }
    int64_t totalDown() const { return totalDown_.load(); }
    nlohmann::json perTagTraffic() const;
    std::vector<ListenerInfo> listeners() const;
    const std::string& connectionSessionId() const { return config_.connectionSessionId; }
    // Counters of one outbound, by its compact tag or its full name ("proxy", "direct", "block").
    bool tagTraffic(const std::string& tag, int64_t& up, int64_t& down) const;
    // "host:port" the outbound installed under tag (or its compact tag) dials; empty without one.
    std::string outboundServer(const std::string& tag) const;

    // In-place changes for new connections. Flows already open keep the outbound they dialled
    // (displaced outbounds stay alive until stop()). Only installed tags can be replaced.
    bool hasOutbound(const std::string& tag) const;
    // The number of displaced connections closed, or -1 with a short error code.
    int64_t replaceOutbounds(const std::vector<OutboundConfig>& replacements, bool terminateDisplaced, std::string& error);
    void replaceRouting(std::string domainStrategy, std::vector<RoutingRule> rules);
    // The configured outbound descriptions by tag, as the configuration gave them.
    std::vector<OutboundConfig> outboundConfigs() const;

    // Connections open now (handshaking, dialling or relaying).
    size_t openConnections() const { return openConnections_.load(); }

private:
    class Session;
    struct Listener;
    friend class Session;

    Engine(CoreConfig config, FlowLog& flows, const EngineLimits& limits);
    void accept(Listener& l);
    // Runs fn on the loop thread and waits for it; false when the loop no longer runs.
    bool onLoop(const std::function<void()>& fn);
    // Whether host:port names one of this engine's own listeners.
    bool isOwnListener(const std::string& host, uint16_t port) const;
    bool checkAccount(const InboundConfig& in, const std::string& user, const std::string& pass) const;
    Outbound* outboundFor(const std::string& tag) const;
    TagCounters& counters(const std::string& tag) const { return *counters_.at(tag); }

    CoreConfig config_;
    FlowLog& flows_;
    EngineLimits limits_;
    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<asio::thread_pool> dialPool_;
    std::shared_ptr<void> work_; // keeps the loop running while it has nothing to wait for
    std::thread loopThread_;
    std::shared_mutex loopUsers_; // onLoop callers (shared) against the loop's end (unique)
    bool loopClosed_ = false;
    int wakeFd_ = -1; // readable once stop() began: dials in progress give up
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::map<std::string, std::unique_ptr<Outbound>> outbounds_;
    std::map<std::string, std::unique_ptr<TagCounters>> counters_;
    std::string defaultTag_;
    mutable std::shared_mutex tableLock_; // outbounds_ entries, config_.rules and strategy
    std::vector<std::unique_ptr<Outbound>> retired_;
    mutable std::mutex activeLock_;
    std::string activeTag_; // replaces "p0" after zyn_set_active_outbound

    std::atomic<int64_t> totalUp_ { 0 };
    std::atomic<int64_t> totalDown_ { 0 };
    std::atomic<bool> stopping_ { false };
    std::mutex stopLock_;
    bool stopped_ = false;

    // Loop thread only.
    std::vector<uint8_t> relayBuffer_; // every relay reads through it and copies on at once
    std::map<uint64_t, std::shared_ptr<Session>> sessions_;
    uint64_t nextSession_ = 1;
    std::atomic<size_t> openConnections_ { 0 };
};

} // namespace zyn
