/*
 * Answers two read operations of a signed-in account in the development service: a fixed demo
 * profile and the demo nodes as share links. install wraps both handlers in sessions.guarded,
 * which hands them the session, and registers them. shareLinks runs once at that moment, and
 * "user.sub" returns the same base64 string from then on.
 */
#include "devservice/account_operations.h"
#include "devservice/operation_helpers.h"

#include <cstdlib>

namespace devservice {

namespace {

} // namespace

std::string AccountOperations::shareLinks(const DemoData& demo)
{
    const DemoNode& ss = demo.shadowsocks();
    const DemoNode& trojan = demo.trojan();
    std::string ssLink
        = "ss://" + base64UrlEncode(ss.method + ":" + ss.password) + "@127.0.0.1:" + std::to_string(ss.port) + "#" + percentEncode(ss.name);
    std::string trojanLink = "trojan://" + percentEncode(trojan.password) + "@127.0.0.1:" + std::to_string(trojan.port)
        + "?sni=localhost&allowInsecure=0#" + percentEncode(trojan.name);
    std::string links = ssLink + "\n" + trojanLink + "\n";
    // The sibling has the first node's method and password and differs only in port and name; a
    // port of 0 or less leaves it out.
    if (demo.poolSiblingPort() > 0)
        links += "ss://" + base64UrlEncode(ss.method + ":" + ss.password) + "@127.0.0.1:" + std::to_string(demo.poolSiblingPort()) + "#"
            + percentEncode(ss.name + " Sibling") + "\n";
    // Two umbrine nodes for the transactional switch scenario, only when asked for (the other
    // scenarios count the demo nodes): A dials a port nobody serves, B the trojan server, which
    // the development core carries umbrine nodes to.
    if (const char* umbrine = std::getenv("DEVSERVICE_UMBRINE_NODES"); umbrine && std::string(umbrine) == "1") {
        const std::string tail = "?security=tls&sni=localhost#";
        links += "umbrine://" + percentEncode(trojan.password) + "@127.0.0.1:9" + tail + percentEncode("Umbrine A") + "\n";
        links += "umbrine://" + percentEncode(trojan.password) + "@127.0.0.1:" + std::to_string(trojan.port) + tail
            + percentEncode("Umbrine B") + "\n";
    }
    return links;
}

void AccountOperations::install(OperationRegistry& registry, const SessionRegistry& sessions, const DemoData& demo, EmailLookup emailOf)
{
    // emailOf is captured by value because the handler is called after install has returned.
    registry.add("user.info", Operation { { kQuery }, true, sessions.guarded([emailOf](OperationContext& ctx, const DevSession& s) {
                                             Json u = Json::object();
                                             u["id"] = s.accountId;
                                             // Without a lookup function the account still gets an
                                             // answer, with an empty e-mail.
                                             u["email"] = emailOf ? emailOf(s.accountId) : std::string();
                                             u["plan_id"] = 1;
                                             u["plan_name"] = "Demo";
                                             // 30 * 86400 is 2,592,000 s, so the plan always ends
                                             // 30 days after the moment of the request.
                                             u["expired_at"] = ctx.state.now() + 30 * 86400;
                                             // 100 * 2^30, that is 100 GiB; the number needs more
                                             // than 32 bits.
                                             u["transfer_enable"] = int64_t { 107374182400 };
                                             u["u"] = 0;
                                             u["d"] = 0;
                                             u["balance"] = 0;
                                             u["device_limit"] = 3;
                                             return OperationResult { 0, "ok", Json { { "u", u } } };
                                         }) });
    // Built here, so the handler needs no reference to demo, and later changes to the environment
    // variable have no effect.
    const std::string raw = base64Encode(shareLinks(demo));
    registry.add("user.sub",
        Operation { { kQuery }, true, sessions.guarded([raw](OperationContext&, const DevSession&) {
                       return OperationResult { 0, "ok", Json { { "raw", raw }, { "format", "base64" }, { "entitlement_generation", 1 } } };
                   }) });
}

} // namespace devservice
