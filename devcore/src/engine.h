#pragma once

#include "core_config.h"
#include "flow_log.h"
#include "outbound.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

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

// The running proxy engine of one zyn_begin: listeners, outbounds, routing and sessions.
// Threads: one accept thread per listener and one thread per connection; stop() joins all
// of them before it returns, so nothing of the engine runs afterwards.
class Engine {
public:
    static std::unique_ptr<Engine> start(CoreConfig config, FlowLog& flows, std::string& error, int& code);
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
    const std::map<std::string, std::unique_ptr<Outbound>>& outbounds() const { return outbounds_; }

    // In-place changes for new connections. Flows already open keep the outbound they dialled
    // (displaced outbounds stay alive until stop()). Only installed tags can be replaced.
    bool hasOutbound(const std::string& tag) const;
    // The number of displaced connections closed, or -1 with a short error code.
    int64_t replaceOutbounds(const std::vector<OutboundConfig>& replacements, bool terminateDisplaced, std::string& error);
    void replaceRouting(std::string domainStrategy, std::vector<RoutingRule> rules);
    // The configured outbound descriptions by tag, as the configuration gave them.
    std::vector<OutboundConfig> outboundConfigs() const;

private:
    struct Listener {
        InboundConfig config;
        int fd = -1;
        uint16_t port = 0;
        std::thread thread;
    };
    struct Session;

    Engine(CoreConfig config, FlowLog& flows)
        : config_(std::move(config))
        , flows_(flows)
    {
    }
    void acceptLoop(Listener& l);
    void handle(const InboundConfig& inbound, int fd);
    void handleSocks(const InboundConfig& inbound, std::unique_ptr<TcpStream> client, bool loopbackPeer);
    void handleHttp(const InboundConfig& inbound, std::unique_ptr<TcpStream> client, bool loopbackPeer);
    // Dials the target through the routed outbound. Returns nullptr with a flow record of
    // state "blocked" or "failed" when it cannot.
    StreamPtr dial(const InboundConfig& inbound, const std::string& host, uint16_t port, std::shared_ptr<Session>& session, bool& blocked,
        std::string& error);
    void carry(std::shared_ptr<Session> session, Stream& client, Stream& remote);
    void finishSession(const std::shared_ptr<Session>& s, const std::string& state, const std::string& error);
    bool checkAccount(const InboundConfig& in, const std::string& user, const std::string& pass) const;

    CoreConfig config_;
    FlowLog& flows_;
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

    std::mutex sessionsLock_;
    std::condition_variable sessionsDone_;
    std::map<uint64_t, std::shared_ptr<Session>> sessions_;
    std::set<int> clientFds_; // every accepted connection, shut down on stop
    int workers_ = 0;
    uint64_t nextSession_ = 1;
};

} // namespace zyn
