#include "app/nodes/outbound_builders.h"

#include "app/nodes/node_errors.h"
#include "app/nodes/node_text.h"
#include "app/nodes/outbound_readers.h"
#include "app/runtime/json_readers.h"

using namespace nodetext;

namespace {

std::string credentialOf(const ServerNode& node)
{
    return node.uuid() ? stdStringFrom(*node.uuid()) : std::string();
}

std::string networkOf(const ServerNode& node)
{
    return node.network() ? stdStringFrom(*node.network()) : std::string("tcp");
}

void appendSocketOptions(Json& ss, const Json& options)
{
    Json so = readSocketOptions(options);
    if (!so.empty())
        ss["so"] = std::move(so);
}

// Option "alpn" as a text split at commas; absent when the option is absent.
std::optional<Json> alpnSplitText(const Json& options)
{
    auto alpn = optionText(options, "alpn");
    if (!alpn)
        return std::nullopt;
    Json list = Json::array();
    for (auto& part : splitTrimmed(*alpn, ','))
        list.push_back(std::move(part));
    return list;
}

Json serverEntry(const ServerNode& node)
{
    Json entry = Json::object();
    entry["a"] = stdStringFrom(node.server());
    entry["p"] = node.port();
    return entry;
}

} // namespace

Json vmessOutbound(const ServerNode& node)
{
    const Json& o = node.options();
    Json user = Json::object();
    user["i"] = credentialOf(node);
    std::int64_t alterId = 0;
    if (node.alterId())
        alterId = parseInt(stdStringFrom(*node.alterId())).value_or(0);
    user["ai"] = alterId;
    user["sc"] = node.security() ? stdStringFrom(*node.security()) : std::string("auto");
    Json server = serverEntry(node);
    server["us"] = Json::array({ std::move(user) });
    Json out = Json::object();
    out["c"] = "a1";
    out["s"] = Json::object({ { "vn", Json::array({ std::move(server) }) } });
    Json ss = Json::object();
    const std::string network = networkOf(node);
    ss["n"] = network;
    appendTransportBlock(ss, network, o);
    const Json* tls = jsonEntry(o, "tls");
    if (tls && tls->is_string() && tls->get_ref<const std::string&>() == "tls") {
        ss["sc"] = "tls";
        appendTlsSettings(ss, tlsInputsFromOptions(o, false));
    }
    appendSocketOptions(ss, o);
    out["ss"] = std::move(ss);
    return out;
}

Json vlessOutbound(const ServerNode& node)
{
    const Json& o = node.options();
    Json user = Json::object();
    user["i"] = credentialOf(node);
    const Json* encryption = jsonEntry(o, "encryption");
    user["en"] = encryption ? *encryption : Json("none");
    if (const Json* flow = jsonEntry(o, "flow"))
        user["fl"] = *flow;
    Json server = serverEntry(node);
    server["us"] = Json::array({ std::move(user) });
    Json out = Json::object();
    out["c"] = "a2";
    out["s"] = Json::object({ { "vn", Json::array({ std::move(server) }) } });

    Json ss = Json::object();
    const std::string network = networkOf(node);
    ss["n"] = network;
    if (!appendTransportBlock(ss, network, o) && network == "tcp") {
        auto headerType = optionText(o, "headerType");
        Json hdr = Json::object();
        if (headerType && *headerType == "http") {
            hdr["tp"] = "http";
            Json rq = Json::object();
            auto host = optionText(o, "host");
            auto path = optionText(o, "path");
            if (host && !host->empty()) {
                Json hosts = Json::array();
                for (auto& h : splitTrimmed(*host, ','))
                    hosts.push_back(std::move(h));
                rq["hd"] = Json::object({ { "h", std::move(hosts) } });
            }
            if (path && !path->empty()) {
                Json paths = Json::array();
                for (auto& p : splitTrimmed(*path, ','))
                    paths.push_back(std::move(p));
                rq["pa"] = std::move(paths);
            }
            hdr["rq"] = std::move(rq);
        } else {
            hdr["tp"] = "none";
        }
        ss["tc"] = Json::object({ { "hdr", std::move(hdr) } });
    }

    const auto security = optionText(o, "security");
    if (security && *security == "reality") {
        RealityInputs in;
        in.label = "vless";
        in.nodeName = stdStringFrom(node.name());
        auto sni = optionText(o, "sni");
        in.serverName = (sni && !sni->empty()) ? sni : optionText(o, "host");
        in.fingerprint = jsonEntry(o, "fp");
        in.alpn = alpnSplitText(o);
        in.handshakeRace = readHandshakeRace(o);
        in.allowInsecure = allowInsecureOf(o);
        realityBlock(ss, o, in);
    } else {
        const Json* tls = jsonEntry(o, "tls");
        const bool tlsOn = isTrueValue(tls) || (tls && tls->is_string() && tls->get_ref<const std::string&>() == "tls")
            || (security && *security == "tls");
        if (tlsOn) {
            ss["sc"] = "tls";
            appendTlsSettings(ss, tlsInputsFromOptions(o, false));
        }
    }
    appendSocketOptions(ss, o);
    out["ss"] = std::move(ss);
    return out;
}

Json trojanOutbound(const ServerNode& node)
{
    const Json& o = node.options();
    Json server = serverEntry(node);
    server["pw"] = credentialOf(node);
    Json out = Json::object();
    out["c"] = "a3";
    out["s"] = Json::object({ { "sv", Json::array({ std::move(server) }) } });

    Json ss = Json::object();
    const std::string network = networkOf(node);
    ss["n"] = network;
    const std::string security = optionText(o, "security").value_or("tls");
    const bool reality = security == "reality";
    ss["sc"] = reality ? "reality" : "tls";
    if (!appendTransportBlock(ss, network, o) && network == "tcp") {
        if (auto headerType = optionText(o, "headerType"))
            ss["tc"] = Json::object({ { "hdr", Json::object({ { "tp", *headerType } }) } });
    }

    std::string serverName;
    auto sni = optionText(o, "sni");
    if (sni && !sni->empty()) {
        serverName = *sni;
    } else {
        auto host = optionText(o, "host");
        std::string first = host ? trimmed(split(*host, ',').front()) : std::string();
        serverName = !first.empty() ? first : stdStringFrom(node.server());
    }

    if (reality) {
        RealityInputs in;
        in.label = "trojan";
        in.nodeName = stdStringFrom(node.name());
        in.serverName = serverName;
        in.fingerprint = jsonEntry(o, "fp");
        in.alpn = alpnSplitText(o);
        in.handshakeRace = readHandshakeRace(o);
        in.allowInsecure = allowInsecureOf(o);
        realityBlock(ss, o, in);
    } else {
        TlsBlockInputs in;
        in.handshakeRace = readHandshakeRace(o);
        in.serverName = serverName;
        in.allowInsecure = allowInsecureOf(o);
        in.alpn = readTextList(jsonEntry(o, "alpn"));
        in.fingerprint = optionText(o, "fp");
        appendTlsSettings(ss, in);
    }
    appendSocketOptions(ss, o);
    out["ss"] = std::move(ss);
    return out;
}

Json shadowsocksOutbound(const ServerNode& node)
{
    const std::string method = node.security() ? stdStringFrom(*node.security()) : std::string("aes-128-gcm");
    Json server = serverEntry(node);
    server["pw"] = credentialOf(node);
    server["m"] = method;
    server["ut"] = true;
    Json settings = Json::object();
    settings["m"] = method;
    settings["sv"] = Json::array({ std::move(server) });
    Json out = Json::object();
    out["c"] = "a4";
    out["s"] = std::move(settings);
    return out;
}

Json hysteria2Outbound(const ServerNode& node)
{
    const Json& o = node.options();
    std::optional<std::string> credential = optionText(o, "password");
    if (!credential)
        credential = optionText(o, "auth");
    if (!credential && node.uuid())
        credential = stdStringFrom(*node.uuid());
    if (!credential || credential->empty()) {
        throw NodeFormatError(
            QStringLiteral("hysteria2 outbound: auth missing for node \"%1\" - no password/auth/uuid source resolved").arg(node.name()));
    }
    Json settings = Json::object();
    settings["v"] = 2;
    settings["a"] = stdStringFrom(node.server());
    settings["p"] = node.port();
    settings["pw"] = *credential;

    Json hy = Json::object();
    hy["v"] = 2;
    hy["au"] = *credential;
    hy["cg"] = optionText(o, "congestion").value_or("bbr");
    for (const char* key : { "up", "down" }) {
        auto v = jsonString(jsonEntry(o, key));
        if (v && !v->empty())
            hy[key] = *v;
    }
    Json ss = Json::object();
    ss["n"] = "hysteria";
    ss["sc"] = "tls";
    ss["hy"] = std::move(hy);
    TlsBlockInputs in;
    in.handshakeRace = readHandshakeRace(o);
    in.serverName = optionText(o, "sni");
    in.allowInsecure = allowInsecureOf(o);
    appendTlsSettings(ss, in);
    appendSocketOptions(ss, o);

    Json out = Json::object();
    out["c"] = "a5";
    out["s"] = std::move(settings);
    out["ss"] = std::move(ss);
    return out;
}

namespace {

bool isNonEmptyText(const Json* value)
{
    return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// The secret key: the first present of the options "secretKey" and "privateKey", else the uuid.
std::optional<Json> wireguardSecretKey(const ServerNode& node)
{
    const Json& o = node.options();
    if (const Json* secret = jsonEntry(o, "secretKey"))
        return *secret;
    if (const Json* secret = jsonEntry(o, "privateKey"))
        return *secret;
    if (node.uuid())
        return Json(stdStringFrom(*node.uuid()));
    return std::nullopt;
}

} // namespace

const char* missingWireguardKey(const ServerNode& node)
{
    const std::optional<Json> secret = wireguardSecretKey(node);
    if (!isNonEmptyText(secret ? &*secret : nullptr))
        return "secretKey";
    if (!isNonEmptyText(jsonEntry(node.options(), "publicKey")))
        return "publicKey";
    return nullptr;
}

Json wireguardOutbound(const ServerNode& node)
{
    const Json& o = node.options();
    const char* missing = missingWireguardKey(node);
    if (missing && std::string_view(missing) == "secretKey") {
        throw NodeFormatError(
            QStringLiteral("wireguard outbound: secretKey missing for node \"%1\" - no secretKey/privateKey/uuid source resolved")
                .arg(node.name()));
    }
    if (missing)
        throw NodeFormatError(QStringLiteral("wireguard outbound: publicKey missing for node \"%1\"").arg(node.name()));
    const Json secretValue = *wireguardSecretKey(node);
    const Json* publicKey = jsonEntry(o, "publicKey");

    Json addresses = Json::array();
    const Json* address = jsonEntry(o, "address");
    if (address && address->is_string()) {
        addresses.push_back(*address);
    } else if (address && address->is_array()) {
        for (const auto& item : *address)
            addresses.push_back(jsonTextForm(item));
    } else {
        addresses.push_back("10.0.0.1/32");
    }

    Json peer = Json::object();
    // An IPv6 host needs brackets, or its last group reads as the port.
    std::string host = stdStringFrom(node.server());
    if (host.find(':') != std::string::npos && !host.starts_with('['))
        host = "[" + host + "]";
    peer["ep"] = host + ":" + std::to_string(node.port());
    peer["pk"] = *publicKey;
    if (auto keepAlive = optionInt(o, "keepAlive"); keepAlive && *keepAlive > 0)
        peer["ka"] = *keepAlive;
    if (auto allowed = readTextList(jsonEntry(o, "allowedIPs")))
        peer["aip"] = std::move(*allowed);

    Json settings = Json::object();
    settings["sk"] = secretValue;
    settings["a"] = std::move(addresses);
    settings["pr"] = Json::array({ std::move(peer) });
    settings["mt"] = optionInt(o, "mtu").value_or(1420);
    if (isTrueValue(jsonEntry(o, "shareTunnel")))
        settings["shareTunnel"] = true;
    if (const Json* reserved = jsonEntry(o, "reserved"); reserved && reserved->is_array())
        settings["rv"] = *reserved;

    Json out = Json::object();
    out["c"] = "a6";
    out["s"] = std::move(settings);
    return out;
}

Json tuicOutbound(const ServerNode& node)
{
    const Json& o = node.options();
    auto orDefault = [&](const char* key, Json fallback) {
        const Json* v = jsonEntry(o, key);
        return v ? *v : std::move(fallback);
    };
    Json server = serverEntry(node);
    server["ui"] = orDefault("uuid", Json(credentialOf(node)));
    server["pw"] = orDefault("password", Json(""));
    server["cc"] = orDefault("congestion_control", Json("cubic"));
    server["ur"] = orDefault("udp_relay_mode", Json("native"));

    Json ts = Json::object();
    ts["sn"] = optionText(o, "sni").value_or(stdStringFrom(node.server()));
    Json alpn = Json::array();
    for (auto& part : splitTrimmed(optionText(o, "alpn").value_or("h3"), ','))
        alpn.push_back(std::move(part));
    ts["al"] = std::move(alpn);
    if (allowInsecureOf(o))
        ts["ais"] = true;
    if (auto race = readHandshakeRace(o))
        ts["handshakeRace"] = *race;

    Json ss = Json::object();
    ss["sc"] = "tls";
    ss["ts"] = std::move(ts);
    appendSocketOptions(ss, o);

    Json out = Json::object();
    out["c"] = "a7";
    out["s"] = Json::object({ { "sv", Json::array({ std::move(server) }) } });
    out["ss"] = std::move(ss);
    return out;
}

Json anytlsOutbound(const ServerNode& node)
{
    const Json& o = node.options();
    Json server = serverEntry(node);
    server["pw"] = credentialOf(node);
    Json out = Json::object();
    out["c"] = "anytls";
    out["s"] = Json::object({ { "sv", Json::array({ std::move(server) }) } });

    Json ss = Json::object();
    ss["n"] = networkOf(node);
    const std::string security = optionText(o, "security").value_or("tls");
    if (security == "reality") {
        realityBlock(ss, o, realityInputsFromOptions("anytls", stdStringFrom(node.name()), o));
    } else {
        ss["sc"] = "tls";
        appendTlsSettings(ss, tlsInputsFromOptions(o, true));
    }
    appendSocketOptions(ss, o);
    out["ss"] = std::move(ss);
    return out;
}
