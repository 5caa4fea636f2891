/*
 * Builds the list of outbounds the core runs with, and answers questions about nodes that decide
 * how they may be combined. A node's own description is the starting point; finalizeCoreOutbound
 * then adds the domain strategy and socket defaults, and buildCoreOutbounds tags the results and
 * puts them in order. A latency probe takes the shorter path through toProxyConfig, which skips
 * tags and socket defaults. For a pre-resolved address, nodeWithResolvedDialAddress produces a
 * changed copy of the node first, and that copy goes through the same building steps.
 */
#include "app/nodes/core_outbounds.h"

#include "app/nodes/node_errors.h"
#include "app/nodes/node_identity.h"
#include "app/nodes/node_text.h"
#include "app/nodes/outbound_readers.h"
#include "app/runtime/json_readers.h"

#include <QHostAddress>

using namespace nodetext;

namespace {

QString normalizedProtocol(const ServerNode& node)
{
    return node.protocol().trimmed().toLower();
}

// None means "leave the description alone", which is the outcome for a protocol outside the list,
// a missing IP version or an unrecognized one. A vless node with "ipv6-prefer" gives "PreferIPv6";
// a wireguard node gives none whatever its version.
std::optional<const char*> domainStrategyOf(const ServerNode& node)
{
    static const QStringList protocols = { QStringLiteral("vmess"), QStringLiteral("vless"), QStringLiteral("trojan"),
        QStringLiteral("shadowsocks"), QStringLiteral("hysteria2"), QStringLiteral("anytls"), QStringLiteral("umbrine") };
    if (!protocols.contains(normalizedProtocol(node)))
        return std::nullopt;
    const auto version = nodeIpVersion(node);
    if (!version)
        return std::nullopt;
    if (*version == QLatin1String("ipv4"))
        return "UseIPv4";
    if (*version == QLatin1String("ipv4-prefer"))
        return "PreferIPv4";
    if (*version == QLatin1String("ipv6"))
        return "UseIPv6";
    if (*version == QLatin1String("ipv6-prefer"))
        return "PreferIPv6";
    return std::nullopt;
}

// Option value, else the node's field, as lower-cased text.
std::string optionOrField(const ServerNode& node, const char* key, const std::optional<QString>& field)
{
    // An entry in the options wins over the node's field, and with neither the result is an empty
    // string, so callers can compare without testing for absence.
    if (const Json* v = jsonEntry(node.options(), key))
        return asciiLower(jsonTextForm(*v));
    return field ? asciiLower(stdStringFrom(*field)) : std::string();
}

bool isBlankValue(const Json* v)
{
    return !v || isBlank(jsonTextForm(*v));
}

Json descriptionOrFail(const ServerNode& node, const char* message)
{
    // An empty description is how a node without a usable outbound shows up here. It becomes an
    // error with the caller's message, so that no empty entry gets into the list.
    Json description = node.toOutboundJson();
    if (description.empty())
        throw NodeStateError(QString::fromLatin1(message));
    return description;
}

// Reduces the setting to one of three values: " Reality " becomes "reality", "none" stays, and a
// missing or unknown value counts as "tls".
std::string effectiveUmbrineSecurity(const ServerNode& node)
{
    const Json* v = jsonEntry(node.options(), "security");
    std::string s = v ? jsonTextForm(*v) : (node.security() ? stdStringFrom(*node.security()) : std::string("tls"));
    s = asciiLower(trimmed(s));
    if (s == "none" || s == "reality")
        return s;
    return "tls";
}

} // namespace

void applyDomainStrategy(const ServerNode& node, Json& description)
{
    const auto strategy = domainStrategyOf(node);
    if (!strategy)
        return;
    auto it = description.find("s");
    // Existing settings are kept and a strategy already present under "ds" wins; only a missing or
    // non-object "s" is replaced by a new object.
    Json settings = (it != description.end() && it->is_object()) ? *it : Json::object();
    if (!settings.contains("ds"))
        settings["ds"] = *strategy;
    description["s"] = std::move(settings);
}

void finalizeCoreOutbound(const ServerNode& node, Json& description)
{
    applyDomainStrategy(node, description);
    // This protocol gets no socket options, and since it isn't in the domain strategy list either,
    // its description leaves this function unchanged.
    if (node.protocol() == QLatin1String("vantrel"))
        return;
    auto ssIt = description.find("ss");
    if (ssIt == description.end() || ssIt->is_null()) {
        description["ss"] = Json::object();
        // Looked up again because the iterator from before the insertion still points at the end
        // or may no longer be valid.
        ssIt = description.find("ss");
    }
    if (!ssIt->is_object())
        *ssIt = Json::object();
    Json& ss = *ssIt;
    auto soIt = ss.find("so");
    Json so = (soIt != ss.end() && soIt->is_object()) ? *soIt : Json::object();
    // One option can appear under several spellings. A default is added only when none of them is
    // present; testing just the short key would put a second, conflicting value next to the node's
    // own.
    auto hasAny = [&](std::initializer_list<const char*> keys) {
        for (const char* key : keys)
            if (so.contains(key))
                return true;
        return false;
    };
    if (node.protocol() == QLatin1String("umbrine")) {
        // These options are removed even when the node sets them. From {"ki": 15, "tcpNoDelay":
        // false} only {"tcpNoDelay": false} remains, and no keep-alive default is added
        // afterwards.
        for (const char* key : { "bindAddr", "bind_addr", "fragment", "interface", "ki", "tcpCongestion", "tcpFastOpen",
                 "tcpKeepAliveInterval", "tcp_congestion", "tcp_fast_open", "tcp_keep_alive_interval" })
            so.erase(key);
        if (!hasAny({ "nd", "tcpNoDelay", "tcp_no_delay" }))
            so["nd"] = true;
    } else {
        // An empty object ends up as {"ki": 30, "nd": true}, while a node with
        // "tcp_keep_alive_interval" keeps its own interval and gains only "nd".
        if (!hasAny({ "ki", "tcpKeepAliveInterval", "tcp_keep_alive_interval" }))
            so["ki"] = 30;
        if (!hasAny({ "nd", "tcpNoDelay", "tcp_no_delay" }))
            so["nd"] = true;
    }
    if (so.empty())
        ss.erase("so");
    else
        ss["so"] = std::move(so);
}

Json buildCoreOutbounds(const ServerNode& node, const std::optional<ServerNode>& chainExit, const std::optional<ServerNode>& publicLaneNode,
    const LaneCodeRecorder& recordLaneCode)
{
    // Callers have to choose one of the two beforehand. The code is recorded before the throw, so
    // the lane counters see the conflict too.
    if (chainExit && publicLaneNode) {
        if (recordLaneCode)
            recordLaneCode(QStringLiteral("builder_inputs_inconsistent"));
        throw NodeStateError(QStringLiteral("lane split cannot be combined with a chained exit outbound"));
    }
    // In a chain the exit takes over the main role and its "p0" tag, while the selected node
    // becomes the entry in front of it.
    const ServerNode& mainNode = chainExit ? *chainExit : node;
    Json main = descriptionOrFail(mainNode, "proxy node has no supported outbound configuration");
    main["t"] = "p0";
    finalizeCoreOutbound(mainNode, main);

    Json list = Json::array();
    std::optional<Json> chainEntry;
    std::optional<Json> lane;
    if (chainExit) {
        if (!isChainSafeTcpNode(node) || !isChainSafeTcpNode(*chainExit))
            throw NodeStateError(QStringLiteral("chain proxy requires two chain-safe TCP outbound handlers"));
        Json entry = descriptionOrFail(node, "chain proxy requires two valid outbound configurations");
        entry["t"] = "chain-entry";
        finalizeCoreOutbound(node, entry);
        // Makes the exit's connection go out through the entry. The name must equal the entry's
        // tag above, or the reference would point at no outbound.
        main["proxySettings"] = Json::object({ { "tag", "chain-entry" } });
        chainEntry = std::move(entry);
    }
    if (publicLaneNode) {
        Json entry = descriptionOrFail(*publicLaneNode, "public lane node has no supported outbound configuration");
        entry["t"] = "p2";
        finalizeCoreOutbound(*publicLaneNode, entry);
        lane = std::move(entry);
    }
    // The main outbound has to stay first because mainOutboundText takes the front element. A
    // chain yields p0, chain-entry, d0, x0; a lane split yields p0, p2, d0, x0; a plain node
    // yields p0, d0, x0.
    list.push_back(std::move(main));
    if (chainEntry)
        list.push_back(std::move(*chainEntry));
    if (lane)
        list.push_back(std::move(*lane));
    Json direct = Json::object();
    direct["c"] = "b3";
    direct["t"] = "d0";
    direct["s"] = Json::object({ { "ds", "ui" } });
    list.push_back(std::move(direct));
    Json block = Json::object();
    block["c"] = "b4";
    block["t"] = "x0";
    list.push_back(std::move(block));
    return list;
}

Json toProxyConfig(const ServerNode& node)
{
    Json description = descriptionOrFail(node, "proxy node has no supported outbound configuration");
    applyDomainStrategy(node, description);
    return description;
}

QString mainOutboundText(const ServerNode& node, const std::optional<QString>& resolvedAddress)
{
    if (resolvedAddress) {
        // The rewrite insists that the address is in its bypass list, so the address itself is
        // passed as a list of one. An address that isn't canonical makes this throw.
        const ServerNode dialled = nodeWithResolvedDialAddress(node, *resolvedAddress, QStringList { *resolvedAddress });
        return compactJsonText(buildCoreOutbounds(dialled).front());
    }
    return compactJsonText(buildCoreOutbounds(node).front());
}

bool isChainSafeTcpNode(const ServerNode& node)
{
    // The transport is judged first, so a vless node over "quic" is refused although its protocol
    // is in the list below. A node without a network passes this step.
    const QString network = node.network().value_or(QString()).trimmed().toLower();
    if (network == QLatin1String("udp") || network == QLatin1String("quic") || network == QLatin1String("kcp"))
        return false;
    if (node.protocol() == QLatin1String("umbrine")) {
        const std::string security = asciiLower(trimmed(optionOrField(node, "security", node.security())));
        // Plain "tls" is refused for this protocol, and so is a missing setting, which arrives
        // here as an empty string.
        if (security != "none" && security != "reality")
            return false;
    }
    static const QStringList safe = { QStringLiteral("vmess"), QStringLiteral("vless"), QStringLiteral("trojan"),
        QStringLiteral("shadowsocks"), QStringLiteral("anytls"), QStringLiteral("umbrine") };
    return safe.contains(node.protocol());
}

bool canShareTunnel(const ServerNode& a, const ServerNode& b)
{
    const QString pa = normalizedProtocol(a);
    const QString pb = normalizedProtocol(b);
    // Both nodes have to opt in; one node with shareTunnel is not enough.
    if (pa == QLatin1String("wireguard") && pb == QLatin1String("wireguard"))
        return isTrueValue(jsonEntry(a.options(), "shareTunnel")) && isTrueValue(jsonEntry(b.options(), "shareTunnel"));
    if (pa == QLatin1String("umbrine") && pb == QLatin1String("umbrine")) {
        // effectiveUmbrineSecurity returns only three values, so this test amounts to refusing
        // "none". The two nodes need not use the same one: "tls" and "reality" can share.
        auto ok = [](const std::string& s) { return s == "tls" || s == "reality"; };
        return ok(effectiveUmbrineSecurity(a)) && ok(effectiveUmbrineSecurity(b));
    }
    return false;
}

bool isRealityNode(const ServerNode& node)
{
    return optionOrField(node, "security", node.security()) == "reality";
}

ServerNode nodeWithResolvedDialAddress(const ServerNode& node, const QString& resolvedAddress, const QStringList& bypassAddresses)
{
    const QString host = node.server().trimmed();
    const QHostAddress parsed(resolvedAddress);
    // Canonical means that parsing and printing give back the same text. "2001:DB8::1" is a valid
    // address but prints in lower case, so it is refused; this keeps later text comparisons of
    // addresses reliable.
    const bool canonical = !parsed.isNull() && parsed.toString() == resolvedAddress
        && (parsed.protocol() == QAbstractSocket::IPv4Protocol || parsed.protocol() == QAbstractSocket::IPv6Protocol);
    if (host.isEmpty() || !canonical || bypassAddresses.isEmpty() || !bypassAddresses.contains(resolvedAddress)) {
        throw NodeArgumentError(
            QStringLiteral("resolvedAddress"), QStringLiteral("desktop TUN dial address must be a canonical resolved IP"), resolvedAddress);
    }
    Json options = node.options();
    const std::string hostText = stdStringFrom(host);
    const std::string network = optionOrField(node, "network", node.network());
    const std::string security = optionOrField(node, "security", node.security());
    // Points into the options copy, so it must be used before the entries below are added, which
    // may move the stored values.
    const Json* tls = jsonEntry(options, "tls");
    const QString protocol = node.protocol();
    // For the listed protocols TLS is assumed whatever the security setting says, so a vmess node
    // with "none" also gets a server name.
    const bool carriesTls = security == "tls" || security == "reality" || isTrueValue(tls)
        || (tls && tls->is_string() && tls->get_ref<const std::string&>() == "tls")
        || QStringList { QStringLiteral("trojan"), QStringLiteral("vless"), QStringLiteral("vmess"), QStringLiteral("hysteria2"),
               QStringLiteral("tuic"), QStringLiteral("anytls") }
               .contains(protocol);
    // Once the server is replaced by an address, the host name would be lost to the TLS handshake.
    // It is filled in only when both spellings are blank, so an explicit name survives.
    if (carriesTls && isBlankValue(jsonEntry(options, "sni")) && isBlankValue(jsonEntry(options, "serverName")))
        options["sni"] = hostText;
    // These transports send a host name in their HTTP requests, so they need the original one for
    // the same reason.
    if ((network == "ws" || network == "h2" || network == "xhttp" || network == "splithttp") && isBlankValue(jsonEntry(options, "host")))
        options["host"] = hostText;
    // Not overwritten, so rewriting an already rewritten node keeps the first host name and not
    // the address.
    if (!jsonEntry(options, "originalServer"))
        options["originalServer"] = hostText;
    Json bypass = Json::array();
    for (const auto& address : bypassAddresses)
        bypass.push_back(stdStringFrom(address));
    options["_desktop_tun_resolved_bypass_ips"] = std::move(bypass);

    // The copy is put together field by field: whatever is not passed on here or in the
    // constructor call is missing from the rewritten node.
    ServerNodeExtras extras;
    extras.uuid = node.uuid();
    extras.alterId = node.alterId();
    extras.network = node.network();
    extras.security = node.security();
    Json caps = Json::array();
    for (const auto& cap : node.twCaps())
        caps.push_back(stdStringFrom(cap));
    extras.twCaps = std::move(caps);
    extras.probe = node.probe();
    return ServerNode(resolvedAddress, node.name(), node.port(), protocol, std::move(options), std::move(extras));
}
