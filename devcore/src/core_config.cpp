#include "core_config.h"

#include "geo_database.h"

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <set>

namespace zyn {

using nlohmann::json;

namespace {

std::string text(const json& obj, const char* key)
{
    if (!obj.is_object())
        return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string {};
}

struct Fail {
    std::string message;
    int code;
};

[[noreturn]] void fail(const std::string& message, int code = kBeginBadConfig)
{
    throw Fail { message, code };
}

uint16_t readPort(const json& v, const std::string& where)
{
    if (!v.is_number_integer() || v.get<long long>() < 1 || v.get<long long>() > 65535)
        fail(where + ": port must be an integer from 1 to 65535");
    return static_cast<uint16_t>(v.get<int>());
}

InboundConfig parseInbound(const json& in, size_t i)
{
    const std::string where = "inbound " + std::to_string(i);
    if (!in.is_object())
        fail(where + " is not an object");
    InboundConfig c;
    c.tag = text(in, "t");
    c.kind = text(in, "c");
    if (c.kind != "b1" && c.kind != "b2" && c.kind != "mixed")
        fail(where + " (" + c.tag + "): unsupported inbound kind \"" + c.kind + "\" (expected b1, b2 or mixed)");
    if (!in.contains("p"))
        fail(where + " (" + c.tag + "): port missing");
    c.port = readPort(in["p"], where + " (" + c.tag + ")");
    c.listen = in.contains("l") ? text(in, "l") : "127.0.0.1";
    if (c.listen.empty())
        fail(where + " (" + c.tag + "): listen address must be a text");
    const json s = in.contains("s") ? in["s"] : json::object();
    if (!s.is_object())
        fail(where + " (" + c.tag + "): settings are not an object");
    if (s.contains("accounts")) {
        if (!s["accounts"].is_array())
            fail(where + " (" + c.tag + "): accounts must be a list");
        for (const auto& a : s["accounts"]) {
            std::string user = text(a, "user"), pass = text(a, "pass");
            if (user.empty() || pass.empty())
                fail(where + " (" + c.tag + "): an account needs a non-empty user and pass");
            c.accounts.emplace_back(user, pass);
        }
    }
    c.requireAuth = !c.accounts.empty() || text(s, "au") == "password";
    if (c.requireAuth && c.accounts.empty())
        fail(where + " (" + c.tag + "): password authentication without accounts");
    c.noauthLoopback = s.contains("noauth_loopback") && s["noauth_loopback"] == true;
    return c;
}

OutboundConfig parseOutbound(const json& out, size_t i)
{
    const std::string where = "outbound " + std::to_string(i);
    if (!out.is_object())
        fail(where + " is not an object");
    OutboundConfig c;
    c.kind = text(out, "c");
    c.tag = text(out, "t");
    if (c.tag.empty())
        c.tag = c.kind;
    if (c.kind.empty())
        fail(where + ": outbound kind \"c\" missing");
    static const std::set<std::string> carried = { "b3", "b4", "a3", "a4" };
    if (!carried.count(c.kind))
        fail(where + " (" + c.tag + "): outbound kind \"" + c.kind
                + "\" is not supported by the development core (supported: b3 direct, b4 block, a3 trojan, a4 shadowsocks)",
            kBeginUnsupportedOutbound);
    if (out.contains("proxySettings"))
        c.viaTag = text(out["proxySettings"], "tag");
    c.description = out;
    return c;
}

uint16_t parsePortNumber(const std::string& s, const std::string& where)
{
    try {
        size_t used = 0;
        int v = std::stoi(s, &used);
        if (used == s.size() && v >= 1 && v <= 65535)
            return static_cast<uint16_t>(v);
    } catch (...) {
    }
    fail(where + ": bad port \"" + s + "\"");
}

void addDomainEntry(RoutingRule& rule, const std::string& entry, const std::string& where, int depth = 0)
{
    auto starts = [&](const char* p) { return entry.rfind(p, 0) == 0; };
    DomainMatcher m;
    if (starts("domain:")) {
        m.kind = DomainMatcher::Suffix;
        m.value = entry.substr(7);
    } else if (starts("full:")) {
        m.kind = DomainMatcher::Full;
        m.value = entry.substr(5);
    } else if (starts("keyword:")) {
        m.kind = DomainMatcher::Keyword;
        m.value = entry.substr(8);
    } else if (starts("regexp:")) {
        m.kind = DomainMatcher::Regex;
        m.value = entry.substr(7);
        try {
            m.regex.emplace(m.value, std::regex::ECMAScript | std::regex::icase);
        } catch (const std::regex_error& e) {
            fail(where + ": bad regular expression \"" + m.value + "\": " + e.what());
        }
    } else if (starts("geosite:")) {
        if (depth > 0)
            return;
        for (const auto& e : GeoDatabase::instance().siteCategory(entry.substr(8)))
            addDomainEntry(rule, e, where, depth + 1);
        return;
    } else {
        m.kind = DomainMatcher::Keyword;
        m.value = entry;
    }
    for (auto& ch : m.value)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    rule.domains.push_back(std::move(m));
}

RoutingRule parseRule(const json& r, size_t i, const std::set<std::string>& tags)
{
    const std::string where = "routing rule " + std::to_string(i);
    if (!r.is_object())
        fail(where + " is not an object");
    RoutingRule rule;
    rule.outboundTag = text(r, "ot");
    if (rule.outboundTag.empty())
        fail(where + ": outbound tag \"ot\" missing");
    if (!tags.count(rule.outboundTag))
        fail(where + ": outbound \"" + rule.outboundTag + "\" is not installed (未找到出站处理器: " + rule.outboundTag + ")");
    std::string network = r.contains("network") ? text(r, "network") : text(r, "n");
    if (!network.empty()) {
        std::vector<std::string> nets;
        size_t start = 0;
        while (start <= network.size()) {
            size_t comma = network.find(',', start);
            std::string part = network.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (part != "tcp" && part != "udp")
                fail(where + ": unknown network \"" + part + "\"");
            nets.push_back(part);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        rule.networks = nets;
    }
    if (r.contains("do")) {
        if (!r["do"].is_array())
            fail(where + ": \"do\" must be a list");
        rule.hasDomains = true;
        for (const auto& d : r["do"]) {
            if (!d.is_string())
                fail(where + ": domain entries must be texts");
            addDomainEntry(rule, d.get<std::string>(), where);
        }
    }
    if (r.contains("ip")) {
        if (!r["ip"].is_array())
            fail(where + ": \"ip\" must be a list");
        rule.hasIps = true;
        for (const auto& d : r["ip"]) {
            if (!d.is_string())
                fail(where + ": IP entries must be texts");
            std::string e = d.get<std::string>();
            std::vector<std::string> expanded;
            if (e.rfind("geoip:", 0) == 0)
                expanded = GeoDatabase::instance().ipCategory(e.substr(6));
            else
                expanded.push_back(e);
            for (const auto& x : expanded) {
                Cidr c;
                if (!parseCidr(x, c))
                    fail(where + ": bad IP range \"" + x + "\"");
                rule.ips.push_back(c);
            }
        }
    }
    if (r.contains("p")) {
        std::string ports = r["p"].is_string() ? r["p"].get<std::string>() : r["p"].dump();
        size_t start = 0;
        while (start < ports.size()) {
            size_t comma = ports.find(',', start);
            std::string part = ports.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            PortRange pr;
            if (auto dash = part.find('-'); dash != std::string::npos) {
                pr.low = parsePortNumber(part.substr(0, dash), where);
                pr.high = parsePortNumber(part.substr(dash + 1), where);
            } else {
                pr.low = pr.high = parsePortNumber(part, where);
            }
            rule.ports.push_back(pr);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    std::string fb = text(r, "fallbackTag");
    if (r.contains("fallbackTag") && fb.empty())
        fail(where + ": fallbackTag must be a non-empty text");
    if (fb == "proxy")
        fb = "p0";
    else if (fb == "direct")
        fb = "d0";
    else if (fb == "block")
        fb = "x0";
    if (!fb.empty() && !tags.count(fb))
        fail(where + ": fallbackTag \"" + fb + "\" is not installed");
    rule.fallbackTag = fb;
    return rule;
}

} // namespace

bool parseCidr(const std::string& textIn, Cidr& out)
{
    std::string addr = textIn;
    int prefix = -1;
    if (auto slash = textIn.find('/'); slash != std::string::npos) {
        addr = textIn.substr(0, slash);
        try {
            size_t used = 0;
            prefix = std::stoi(textIn.substr(slash + 1), &used);
            if (used != textIn.size() - slash - 1)
                return false;
        } catch (...) {
            return false;
        }
    }
    if (inet_pton(AF_INET, addr.c_str(), out.bytes) == 1) {
        out.v6 = false;
        if (prefix < 0)
            prefix = 32;
        if (prefix > 32)
            return false;
    } else if (inet_pton(AF_INET6, addr.c_str(), out.bytes) == 1) {
        out.v6 = true;
        if (prefix < 0)
            prefix = 128;
        if (prefix > 128)
            return false;
    } else {
        return false;
    }
    out.prefix = prefix;
    return true;
}

bool cidrContains(const Cidr& net, const std::string& ip)
{
    uint8_t b[16] = {};
    bool v6;
    if (inet_pton(AF_INET, ip.c_str(), b) == 1)
        v6 = false;
    else if (inet_pton(AF_INET6, ip.c_str(), b) == 1)
        v6 = true;
    else
        return false;
    if (v6 != net.v6)
        return false;
    int full = net.prefix / 8, rest = net.prefix % 8;
    if (std::memcmp(b, net.bytes, full) != 0)
        return false;
    if (rest == 0)
        return true;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (b[full] & mask) == (net.bytes[full] & mask);
}

bool parseCoreConfig(const std::string& text_, CoreConfig& out, std::string& error, int& code)
{
    json doc = json::parse(text_, nullptr, false);
    if (doc.is_discarded()) {
        error = "configuration is not valid JSON";
        code = kBeginBadConfig;
        return false;
    }
    try {
        if (!doc.is_object())
            fail("configuration must be a JSON object");
        if (!doc.contains("I") || !doc["I"].is_array())
            fail("configuration has no inbound list \"I\"");
        if (!doc.contains("O") || !doc["O"].is_array() || doc["O"].empty())
            fail("configuration has no outbound list \"O\"");
        CoreConfig c;
        std::set<std::string> listenKeys;
        for (size_t i = 0; i < doc["I"].size(); ++i) {
            auto in = parseInbound(doc["I"][i], i);
            if (!listenKeys.insert(in.listen + ":" + std::to_string(in.port)).second)
                fail("inbound " + std::to_string(i) + " (" + in.tag + "): " + in.listen + ":" + std::to_string(in.port)
                    + " is used by another inbound");
            c.inbounds.push_back(std::move(in));
        }
        std::set<std::string> tags;
        for (size_t i = 0; i < doc["O"].size(); ++i) {
            auto o = parseOutbound(doc["O"][i], i);
            if (!tags.insert(o.tag).second)
                fail("outbound " + std::to_string(i) + ": duplicate tag \"" + o.tag + "\"");
            c.outbounds.push_back(std::move(o));
        }
        std::map<std::string, std::string> via;
        for (const auto& o : c.outbounds) {
            if (o.viaTag.empty())
                continue;
            if (!tags.count(o.viaTag) || o.viaTag == o.tag)
                fail("outbound " + o.tag + ": proxySettings.tag \"" + o.viaTag + "\" is not another installed outbound");
            via[o.tag] = o.viaTag;
        }
        // A loop of proxySettings would make every dial recurse forever.
        for (const auto& [start, next] : via) {
            std::string at = next;
            for (size_t hops = 0; via.count(at); ++hops) {
                if (at == start || hops > via.size())
                    fail("outbound " + start + ": proxySettings form a loop");
                at = via[at];
            }
        }
        if (doc.contains("R")) {
            const json& r = doc["R"];
            if (!r.is_object())
                fail("routing section \"R\" must be an object");
            std::string ds = text(r, "ds");
            if (!ds.empty() && ds != "as" && ds != "in" && ds != "ip")
                fail("routing: unknown domain strategy \"" + ds + "\"");
            if (!ds.empty())
                c.domainStrategy = ds;
            if (r.contains("rl")) {
                if (!r["rl"].is_array())
                    fail("routing: \"rl\" must be a list");
                for (size_t i = 0; i < r["rl"].size(); ++i)
                    c.rules.push_back(parseRule(r["rl"][i], i, tags));
            }
        }
        if (doc.contains("observability"))
            c.connectionSessionId = text(doc["observability"], "connection_session_id");
        out = std::move(c);
        return true;
    } catch (const Fail& f) {
        error = f.message;
        code = f.code;
        return false;
    }
}

} // namespace zyn
