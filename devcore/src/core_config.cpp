/*
 * Turns the JSON configuration text into a checked CoreConfig, or into one error message with a
 * code. Small parsers each handle one section and throw Fail at the first problem; parseCoreConfig
 * catches it, so they need no error returns. Order matters: outbounds are read before proxy chains
 * and routing rules, because both refer to outbound tags. Domain and IP categories are expanded
 * through the geo database while rules are parsed, so a finished rule holds concrete matchers and
 * ranges. The CIDR functions at the end also serve callers outside the parser.
 */
#include "core_config.h"

#include "geo_database.h"

#include "devcore/groups/json/json_checks.h"
#include "text_util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <re2/re2.h>
#include <set>

namespace zyn {

using nlohmann::json;

namespace {

// Carries a refusal from any depth of the section parsers up to parseCoreConfig, which copies both
// fields to its output arguments.
struct Fail {
    std::string message;
    int code;
};

// Never returning is part of the contract: code after a failed check relies on the checked value,
// and parsePortNumber ends with this call instead of a return.
[[noreturn]] void fail(const std::string& message, int code = kBeginBadConfig)
{
    throw Fail { message, code };
}

uint16_t readListenPort(const json& v, const std::string& where)
{
    // The range is checked on the wide value before narrowing; 65536 cast straight to 16 bits
    // would become 0 and silently ask for any free port.
    if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 65535)
        fail(where + ": port must be an integer from 0 (any free port) to 65535");
    return static_cast<uint16_t>(v.get<int>());
}

InboundConfig parseInbound(const json& in, size_t i)
{
    const std::string where = "inbound " + std::to_string(i);
    if (!in.is_object())
        fail(where + " is not an object");
    InboundConfig c;
    if (!in.contains("t") || !in["t"].is_string() || in["t"].get<std::string>().empty())
        fail(where + ": inbound tag \"t\" must be a non-empty text");
    c.tag = text(in, "t");
    c.kind = text(in, "c");
    if (c.kind != "b1" && c.kind != "b2" && c.kind != "mixed")
        fail(where + " (" + c.tag + "): unsupported inbound kind \"" + c.kind + "\" (expected b1, b2 or mixed)");
    if (!in.contains("p"))
        fail(where + " (" + c.tag + "): port missing");
    c.port = readListenPort(in["p"], where + " (" + c.tag + ")");
    // Without "l" the inbound listens on loopback only, so exposing it to other hosts takes an
    // explicit address.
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
    // Listing accounts turns authentication on by itself, even without "au". The reverse case,
    // "password" with no accounts, is refused because no client could ever log in.
    c.requireAuth = !c.accounts.empty() || text(s, "au") == "password";
    if (c.requireAuth && c.accounts.empty())
        fail(where + " (" + c.tag + "): password authentication without accounts");
    // Only the JSON value true switches this on; 1 or "true" leaves it off.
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
    // An untagged outbound takes its kind as its tag, so {"c": "b3"} is reachable as "b3". Two
    // untagged outbounds of one kind therefore collide in the later duplicate check.
    if (c.tag.empty())
        c.tag = c.kind;
    if (c.kind.empty())
        fail(where + ": outbound kind \"c\" missing");
    static const std::set<std::string> carried = { "b3", "b4", "a3", "a4", "umbrine" };
    // An unknown kind is reported with its own code, so a caller can tell it from a malformed
    // configuration.
    if (!carried.count(c.kind))
        fail(where + " (" + c.tag + "): outbound kind \"" + c.kind
                + "\" is not supported by the development core (supported: b3 direct, b4 block, a3 trojan, a4 shadowsocks, umbrine)",
            kBeginUnsupportedOutbound);
    // Only the shape is checked here. The named outbound may stand later in the list, so
    // parseCoreConfig resolves the tag once all are known.
    if (out.contains("proxySettings")) {
        const json& ps = out["proxySettings"];
        if (!ps.is_object() || !ps.contains("tag") || !ps["tag"].is_string() || ps["tag"].get<std::string>().empty())
            fail(where + " (" + c.tag + "): proxySettings must be an object with a non-empty \"tag\"");
        c.viaTag = ps["tag"].get<std::string>();
    }
    // The whole JSON object is kept, since the kind-specific settings are not interpreted here.
    c.description = out;
    return c;
}

// The length limit keeps the callers' std::stoi from overflowing. The unsigned char parameter
// matters because std::isdigit is undefined for negative values, which bytes of non-ASCII text
// could give.
bool allDigits(const std::string& s, size_t maxLength)
{
    return !s.empty() && s.size() <= maxLength && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Unlike a listen port, 0 is refused here, as are signs and spaces. Leading zeros pass within five
// digits: "00080" gives 80, while "65536" and "100000" both fail.
uint16_t parsePortNumber(const std::string& s, const std::string& where)
{
    if (allDigits(s, 5)) {
        const int v = std::stoi(s);
        if (v >= 1 && v <= 65535)
            return static_cast<uint16_t>(v);
    }
    fail(where + ": bad port \"" + s + "\"");
}

// A missing key keeps the fallback, but a key that is present with a wrong type or range is an
// error. The upper limit is one day, and 0 is accepted.
std::chrono::seconds readSeconds(const json& level, const char* key, std::chrono::seconds fallback)
{
    if (!level.contains(key))
        return fallback;
    const json& v = level[key];
    if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 86400)
        fail(std::string("policy: \"") + key + "\" must be whole seconds from 0 to 86400");
    return std::chrono::seconds(v.get<long long>());
}

// Only level "0" is read. A missing level, or a missing key within it, keeps the defaults of
// SessionPolicy; other levels are ignored.
SessionPolicy parsePolicy(const json& p)
{
    SessionPolicy policy;
    if (!p.is_object())
        fail("policy section \"P\" must be an object");
    if (!p.contains("ls"))
        return policy;
    if (!p["ls"].is_object())
        fail("policy: levels \"ls\" must be an object");
    if (!p["ls"].contains("0"))
        return policy;
    const json& level = p["ls"]["0"];
    if (!level.is_object())
        fail("policy: level \"0\" must be an object");
    policy.handshake = readSeconds(level, "hs", policy.handshake);
    policy.connectionIdle = readSeconds(level, "ci", policy.connectionIdle);
    policy.uplinkOnly = readSeconds(level, "uo", policy.uplinkOnly);
    policy.downlinkOnly = readSeconds(level, "dlo", policy.downlinkOnly);
    // The value is in KiB and has a floor of 16: "bs" 4 gives 16384 bytes and 64 gives 65536. The
    // upper limit amounts to 64 MiB.
    if (level.contains("bs")) {
        const json& bs = level["bs"];
        if (!bs.is_number_integer() || bs.get<long long>() < 0 || bs.get<long long>() > 65536)
            fail("policy: buffer size \"bs\" must be KiB from 0 to 65536");
        // 0 asks for no buffering; the relay still needs room for one read.
        policy.bufferBytes = std::max<size_t>(16 * 1024, static_cast<size_t>(bs.get<long long>()) * 1024);
    }
    return policy;
}

// Appends to the rule's domains, one matcher for a plain entry and possibly many for a site
// category. The prefix picks the kind and is cut off before the value is stored.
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
        if (m.value.empty() || m.value.size() > kMaxRegexLength)
            fail(where + ": regular expression must have 1 to " + std::to_string(kMaxRegexLength) + " characters");
        // Case is ignored through the option because lower-casing the pattern would change its
        // meaning: \D would become \d. That is why this branch returns before the lower-casing
        // below.
        RE2::Options options;
        options.set_case_sensitive(false);
        options.set_log_errors(false);
        // The compiled pattern may use at most 1 MiB; one that needs more fails the ok() check,
        // even if its syntax is right.
        options.set_max_mem(1 << 20);
        auto re = std::make_shared<const RE2>(m.value, options);
        if (!re->ok())
            fail(where + ": bad regular expression \"" + m.value + "\": " + re->error());
        m.regex = std::move(re);
        rule.domains.push_back(std::move(m));
        return;
    } else if (starts("geosite:")) {
        // A category entry found inside a category is skipped, so expansion goes one level deep
        // and categories that name each other cannot recurse endlessly.
        if (depth > 0)
            return;
        const auto entries = GeoDatabase::instance().siteCategory(entry.substr(8));
        if (entries.empty())
            fail(where + ": unknown site category \"" + entry.substr(8) + "\"");
        for (const auto& e : entries)
            addDomainEntry(rule, e, where, depth + 1);
        return;
    } else {
        // An entry without a known prefix is a keyword, not an exact name. Text with an unknown
        // prefix also lands here, with the prefix kept in the value.
        m.kind = DomainMatcher::Keyword;
        m.value = entry;
    }
    // Values are stored in lower case, "Example.COM" as "example.com", so the host they are
    // compared with must be lower-cased too. The unsigned cast keeps std::tolower defined for
    // bytes above 127.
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
    // tags must already hold every outbound of the configuration, so a rule can never name a
    // missing target.
    if (!tags.count(rule.outboundTag))
        fail(where + ": outbound \"" + rule.outboundTag + "\" is not installed (未找到出站处理器: " + rule.outboundTag + ")");
    // When both spellings are present "network" wins and "n" is not read.
    std::string network = r.contains("network") ? text(r, "network") : text(r, "n");
    if (!network.empty()) {
        std::vector<std::string> nets;
        size_t start = 0;
        // The bound is <= so that a trailing comma is noticed: for "tcp," the second round starts
        // at 4, the text's size, yields an empty part and is refused.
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
        // Set even for an empty list, so that a rule with an empty domain condition stays distinct
        // from one with no domain condition. hasIps works the same way.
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
            // A category expands to its ranges, while any other entry is taken as one address or
            // range. Both go through parseCidr, so a bad range inside a category is refused as
            // well.
            if (e.rfind("geoip:", 0) == 0) {
                expanded = GeoDatabase::instance().ipCategory(e.substr(6));
                if (expanded.empty())
                    fail(where + ": unknown IP category \"" + e.substr(6) + "\"");
            } else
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
        const json& p = r["p"];
        if (p.is_number_integer()) {
            // A numeric port is turned back into text to share the range check, so 0 and negative
            // numbers fail; 443 becomes the range 443 to 443.
            rule.ports.push_back({ parsePortNumber(p.dump(), where), parsePortNumber(p.dump(), where) });
        } else {
            if (!p.is_string() || p.get<std::string>().empty())
                fail(where + ": port rule \"p\" must be a port, a range \"low-high\" or a list of them");
            const std::string ports = p.get<std::string>();
            size_t start = 0;
            // "80,1000-2000" gives the ranges 80-80 and 1000-2000. Empty parts and open ranges
            // such as "80," or "1000-" fail in parsePortNumber, because an empty text is no port.
            for (;;) {
                size_t comma = ports.find(',', start);
                std::string part = ports.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                PortRange pr;
                if (auto dash = part.find('-'); dash != std::string::npos) {
                    pr.low = parsePortNumber(part.substr(0, dash), where);
                    pr.high = parsePortNumber(part.substr(dash + 1), where);
                    // A backwards range would match no port, so it is refused instead of leaving a
                    // rule that never applies.
                    if (pr.low > pr.high)
                        fail(where + ": port range \"" + part + "\" runs backwards");
                } else {
                    pr.low = pr.high = parsePortNumber(part, where);
                }
                rule.ports.push_back(pr);
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        }
    }
    std::string fb = text(r, "fallbackTag");
    // A key that is present but yields no text is an error; an absent key leaves the rule without
    // a fallback.
    if (r.contains("fallbackTag") && fb.empty())
        fail(where + ": fallbackTag must be a non-empty text");
    // The three words are aliases for fixed tags. They are replaced before the installed check, so
    // "proxy" is valid only if an outbound "p0" exists, and the rule stores "p0".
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

// A bare address becomes a single-host range, /32 or /128. Host bits are kept as written, since
// cidrContains masks both sides. On false, out may already be partly overwritten and must not be
// used.
bool parseCidr(const std::string& textIn, Cidr& out)
{
    std::string addr = textIn;
    int prefix = -1;
    if (auto slash = textIn.find('/'); slash != std::string::npos) {
        addr = textIn.substr(0, slash);
        const std::string digits = textIn.substr(slash + 1);
        // Three digits are enough for 128; an empty, signed or longer prefix is refused before the
        // conversion.
        if (!allDigits(digits, 3))
            return false;
        prefix = std::stoi(digits);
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

// Text that is not an IP address is simply not contained. The families never match each other, so
// an IPv4 address written in IPv6 form does not fall in an IPv4 range.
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
    // This return also guards the access below: with a /128 prefix full is 16, one past the end of
    // the array.
    if (rest == 0)
        return true;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (b[full] & mask) == (net.bytes[full] & mask);
}

bool parseCoreConfig(const std::string& text_, CoreConfig& out, std::string& error, int& code)
{
    // The depth is checked on the raw text, so an overly nested document is refused before it is
    // built.
    if (!devcore::withinJsonDepth(text_)) {
        error = "configuration nests deeper than " + std::to_string(devcore::kMaxJsonDepth) + " levels";
        code = kBeginBadConfig;
        return false;
    }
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
        // Everything is collected in a local object and moved to out only at the end, so a refused
        // configuration leaves the caller's out unchanged.
        CoreConfig c;
        std::set<std::string> listenKeys, inboundTags;
        for (size_t i = 0; i < doc["I"].size(); ++i) {
            auto in = parseInbound(doc["I"][i], i);
            if (!inboundTags.insert(in.tag).second)
                fail("inbound " + std::to_string(i) + ": duplicate tag \"" + in.tag + "\"");
            // Port 0 is left out of the check because it asks for any free port, so several
            // inbounds may use it on one address.
            if (in.port != 0 && !listenKeys.insert(in.listen + ":" + std::to_string(in.port)).second)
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
        // Holds only outbounds that dial through another one; an outbound absent as a key is the
        // end of its chain.
        std::map<std::string, std::string> via;
        for (const auto& o : c.outbounds) {
            if (o.viaTag.empty())
                continue;
            // After this check each target is a known outbound other than the source, so a loop
            // found below has at least two members.
            if (!tags.count(o.viaTag) || o.viaTag == o.tag)
                fail("outbound " + o.tag + ": proxySettings.tag \"" + o.viaTag + "\" is not another installed outbound");
            via[o.tag] = o.viaTag;
        }
        // Each chain is walked at most one hop past the advertised maximum, so validation stays
        // linear: a loop would make every dial recurse forever, and a longer chain is not carried.
        for (const auto& [start, first] : via) {
            // The start is counted too. If the limit were 3, A to B to C would pass with three
            // entries and a fourth outbound would fail. For A to B to A, the second A is already
            // in the list and is reported as a loop.
            std::vector<std::string> seen = { start };
            for (std::string at = first;; at = via.at(at)) {
                if (std::find(seen.begin(), seen.end(), at) != seen.end())
                    fail("outbound " + start + ": proxySettings form a loop");
                seen.push_back(at);
                if (seen.size() > static_cast<size_t>(kMaxChainHops))
                    fail("outbound " + start + ": proxySettings chain of more than " + std::to_string(kMaxChainHops) + " outbounds");
                // Stopping at a tag without an onward link keeps via.at in the loop header from
                // throwing.
                if (!via.count(at))
                    break;
            }
        }
        // Routing is optional; without this section the rule list stays empty and the default
        // domain strategy holds.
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
                // Rules keep the order of the document, and their index appears in error messages.
                for (size_t i = 0; i < r["rl"].size(); ++i)
                    c.rules.push_back(parseRule(r["rl"][i], i, tags));
            }
        }
        if (doc.contains("P"))
            c.policy = parsePolicy(doc["P"]);
        if (doc.contains("observability"))
            c.connectionSessionId = text(doc["observability"], "connection_session_id");
        out = std::move(c);
        return true;
    } catch (const Fail& f) {
        // The first failed check decides the message; later sections have not been examined by
        // then.
        error = f.message;
        code = f.code;
        return false;
    }
}

} // namespace zyn
