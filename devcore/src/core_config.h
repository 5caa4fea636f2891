#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace zyn {

struct InboundConfig {
    std::string tag;
    std::string kind; // "b1" socks, "b2" http, "mixed"
    std::string listen;
    uint16_t port = 0;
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
    std::optional<std::regex> regex;
};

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

struct CoreConfig {
    std::vector<InboundConfig> inbounds;
    std::vector<OutboundConfig> outbounds;
    std::string domainStrategy = "as";
    std::vector<RoutingRule> rules;
    std::string connectionSessionId; // "observability"."connection_session_id", stamped on flows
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
