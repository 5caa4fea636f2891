#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace zyn {

struct InboundConfig {
    std::string tag;
    std::string kind; // "b1" socks, "b2" http, "mixed"
    std::string listen;
    uint16_t port = 0; // 0: a free port the kernel picks (reported in the capabilities)
    std::vector<std::pair<std::string, std::string>> accounts;
    bool requireAuth = false;
    bool noauthLoopback = false;
};

struct OutboundConfig {
    std::string tag;
    std::string kind; // "b3" direct, "b4" block, "a3" trojan, "a4" shadowsocks
    nlohmann::json description;
    std::string viaTag; // proxySettings.tag: dial the server through this outbound
};

struct Cidr {
    bool v6 = false;
    uint8_t bytes[16] = {};
    int prefix = 0;
};

struct DomainMatcher {
    enum Kind { Suffix, Full, Keyword, Regex } kind = Suffix;
    std::string value;
    std::shared_ptr<const re2::RE2> regex; // RE2: linear in the host's length, whatever the pattern
};

// Longest "regexp:" pattern a routing rule may carry.
constexpr size_t kMaxRegexLength = 1024;
// Most outbounds one connection may pass through (an exit and its entry), as the capabilities
// advertise ("outbound_chain"."max_hops").
constexpr int kMaxChainHops = 2;

struct PortRange {
    uint16_t low = 0, high = 0;
};

struct RoutingRule {
    std::optional<std::vector<std::string>> networks; // "tcp", "udp"
    std::vector<DomainMatcher> domains;
    bool hasDomains = false;
    std::vector<Cidr> ips;
    bool hasIps = false;
    std::vector<PortRange> ports;
    std::string outboundTag;
    std::string fallbackTag; // already mapped to a compact tag
};

// The policy of level "0" ("P"."ls"."0"): the handshake, idle, uplink-only and downlink-only
// time-outs and the buffer per connection. Absent values keep these defaults.
struct SessionPolicy {
    std::chrono::seconds handshake { 4 };
    std::chrono::seconds connectionIdle { 300 };
    std::chrono::seconds uplinkOnly { 2 }; // after the target closed its side
    std::chrono::seconds downlinkOnly { 5 }; // after the client closed its side
    size_t bufferBytes = 64 * 1024; // output held for a slow reader before reading stops
};

struct CoreConfig {
    std::vector<InboundConfig> inbounds;
    std::vector<OutboundConfig> outbounds;
    std::string domainStrategy = "as";
    std::vector<RoutingRule> rules;
    std::string connectionSessionId; // "observability"."connection_session_id", stamped on flows
    SessionPolicy policy;
};

// Parses the configuration document; on failure returns false with a message naming the
// problem and the code zyn_begin reports.
bool parseCoreConfig(const std::string& text, CoreConfig& out, std::string& error, int& code);

bool parseCidr(const std::string& text, Cidr& out);
bool cidrContains(const Cidr& net, const std::string& ip);

// Result codes of zyn_begin.
enum BeginCode : int {
    kBeginOk = 0,
    kBeginBadConfig = -1,
    kBeginAlreadyRunning = -2,
    kBeginListenFailed = -3,
    kBeginUnsupportedOutbound = -4,
    kBeginNullArgument = -5,
};

} // namespace zyn
