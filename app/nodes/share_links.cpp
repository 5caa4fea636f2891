#include "app/nodes/share_links.h"

#include "app/nodes/link_query.h"
#include "app/nodes/node_errors.h"
#include "app/nodes/node_field_pool.h"
#include "app/nodes/node_text.h"
#include "app/nodes/outbound_readers.h"
#include "app/runtime/json_readers.h"

#include <algorithm>
#include <functional>
#include <iterator>

using namespace nodetext;

namespace {

bool isSchemeChar(char c, bool first)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

bool isBadHostChar(unsigned char c)
{
    return c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^'
        || c == '`' || c == '/' || c == '?' || c == '#' || c == '[' || c == ']' || c == '@';
}

std::optional<std::int64_t> parsePort(std::string_view text)
{
    if (text.empty())
        return 0;
    std::int64_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + (c - '0');
        if (port > 65535)
            return std::nullopt;
    }
    return port;
}

struct UriLink {
    LinkUri uri;
    std::string credential; // the userinfo, percent-escapes decoded
    LinkQuery query;
    std::string name;
    QStringList twCaps;
};

// The shared reading of a URI-style link: host, port with the scheme's default, query,
// display name and capability flags.
std::optional<UriLink> readUriLink(std::string_view line, std::string_view defaultName, std::int64_t defaultPort)
{
    auto uri = parseLinkUri(line);
    if (!uri)
        return std::nullopt;
    if (uri->port == 0)
        uri->port = defaultPort;
    LinkQuery query(readQueryParameters(uri->query));
    std::string name = linkDisplayName(uri->fragment, defaultName);
    QStringList caps = twCapsFromQuery(query.get("twCaps"));
    std::string credential = decodeUserinfo(uri->userinfo);
    return UriLink { std::move(*uri), std::move(credential), std::move(query), std::move(name), std::move(caps) };
}

ServerNodeExtras extrasWithCaps(const QStringList& caps)
{
    ServerNodeExtras extras;
    Json list = Json::array();
    for (const auto& cap : caps)
        list.push_back(stdStringFrom(cap));
    extras.twCaps = std::move(list);
    return extras;
}

void putIfPresent(Json& options, const char* key, const std::optional<std::string>& value)
{
    if (value)
        options[key] = *value;
}

void putIfNonEmpty(Json& options, const char* key, const std::optional<std::string>& value)
{
    if (value && !value->empty())
        options[key] = *value;
}

void putBool(Json& options, const char* key, const std::optional<std::string>& text)
{
    if (auto b = readLenientBoolText(text))
        options[key] = *b;
}

// "handshakeRace" to "sockopt": the tail that vless, trojan, anytls and umbrine share.
void putRaceAndSocket(Json& options, const LinkQuery& q)
{
    if (auto race = readHandshakeRace(q.params()))
        options["handshakeRace"] = *race;
    Json so = readSocketOptions(q.params());
    if (!so.empty())
        options["sockopt"] = std::move(so);
}

std::string networkOfQuery(const LinkQuery& q, bool mapHttp)
{
    std::string network = q.first({ "type", "network" }).value_or("tcp");
    if (mapHttp && asciiLower(network) == "http")
        network = "h2";
    return network;
}

void putTransportOptions(Json& options, const LinkQuery& q)
{
    putIfNonEmpty(options, "headerType", q.first({ "headerType", "header_type", "header" }));
    putIfNonEmpty(options, "host", q.get("host"));
    putIfNonEmpty(options, "path", q.get("path"));
    putIfNonEmpty(options, "alpn", q.get("alpn"));
    putIfNonEmpty(options, "serviceName", q.first({ "serviceName", "service_name" }));
    putBool(options, "multiMode", q.first({ "multiMode", "multi_mode" }));
    putIfNonEmpty(options, "mode", q.get("mode"));
    putRaceAndSocket(options, q);
}

std::optional<ServerNode> tryParse(const std::function<std::optional<ServerNode>()>& parse)
{
    try {
        return parse();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

std::optional<LinkUri> parseLinkUri(std::string_view line)
{
    const size_t sep = line.find("://");
    if (sep == std::string_view::npos || sep == 0)
        return std::nullopt;
    LinkUri uri;
    for (size_t i = 0; i < sep; ++i)
        if (!isSchemeChar(line[i], i == 0))
            return std::nullopt;
    uri.scheme = asciiLower(line.substr(0, sep));
    std::string_view rest = line.substr(sep + 3);
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        uri.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        uri.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    std::string_view authority = rest;
    if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
        uri.path = std::string(rest.substr(slash));
        authority = rest.substr(0, slash);
    }
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        uri.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    std::string_view host;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(1, close - 1);
        for (char c : host)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
                return std::nullopt;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.find(':') != std::string_view::npos)
                return std::nullopt;
        }
        for (unsigned char c : host)
            if (isBadHostChar(c))
                return std::nullopt;
    }
    auto port = parsePort(portText);
    if (!port)
        return std::nullopt;
    uri.port = *port;
    uri.host = asciiLower(host);
    return uri;
}

std::string decodeUserinfo(std::string_view userinfo)
{
    std::string decoded = percentDecodeLenient(userinfo);
    return isValidUtf8(decoded) ? decoded : std::string(userinfo);
}

Json readQueryParameters(std::string_view rawQuery)
{
    Json params = Json::object();
    if (rawQuery.empty())
        return params;
    for (auto piece : split(rawQuery, '&')) {
        if (piece.empty())
            continue;
        const size_t eq = piece.find('=');
        auto key = percentDecode(piece.substr(0, eq), true);
        auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string()) : percentDecode(piece.substr(eq + 1), true);
        if (!key || !value || !isValidUtf8(*key) || !isValidUtf8(*value))
            continue;
        params[*key] = std::move(*value);
    }
    return params;
}

std::string linkDisplayName(std::string_view fragment, std::string_view defaultName)
{
    if (fragment.empty())
        return std::string(defaultName);
    auto decoded = percentDecode(fragment, false);
    if (decoded && isValidUtf8(*decoded))
        return *decoded;
    return std::string(fragment);
}

std::optional<std::string> decodeUrlSafeBase64Text(std::string_view text)
{
    auto bytes = decodeBase64Url(text);
    if (!bytes || !isValidUtf8(*bytes))
        return std::nullopt;
    return bytes;
}

std::optional<Json> jsonDecodeOrNull(const std::optional<std::string>& text)
{
    if (!text || isBlank(*text))
        return std::nullopt;
    auto parsed = parseJson(*text);
    if (!parsed || parsed->is_null())
        return std::nullopt;
    return parsed;
}

QStringList twCapsFromQuery(const std::optional<std::string>& value)
{
    auto decoded = jsonDecodeOrNull(value);
    return normalizeTwCaps(decoded ? &*decoded : nullptr);
}

std::optional<std::string> joinHostList(const Json* value)
{
    if (!value || value->is_null())
        return std::nullopt;
    std::string out;
    if (value->is_array()) {
        std::vector<std::string> parts;
        for (const auto& item : *value) {
            auto t = trimmed(jsonTextForm(item));
            if (!t.empty())
                parts.push_back(std::move(t));
        }
        out = join(parts, ",");
    } else {
        out = trimmed(jsonTextForm(*value));
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

std::int64_t parseIntOrZero(std::string_view text)
{
    return parseDecimalInt(text).value_or(0);
}

ServerNode ServerNode::fromLinkVmess(std::string_view line)
{
    if (!startsWith(line, "vmess://"))
        throw NodeFormatError(QStringLiteral("Invalid link format"));
    Json o;
    try {
        auto text = decodeUrlSafeBase64Text(line.substr(8));
        if (!text)
            throw NodeFormatError(QStringLiteral("invalid base64 data"));
        o = parseJsonOrThrow(*text);
    } catch (const std::exception& e) {
        throw NodeFormatError(QStringLiteral("Failed to parse link: ") + QString::fromUtf8(e.what()));
    }
    if (!o.is_object())
        throw NodeFormatError(QStringLiteral("Invalid JSON format"));
    try {
        auto str = [&](const char* key) { return jsonString(jsonEntry(o, key)); };
        std::string network = str("net").value_or("tcp");
        if (asciiLower(network) == "http")
            network = "h2";
        const auto host = joinHostList(jsonEntry(o, "host"));
        const auto path = str("path");
        std::optional<std::string> serviceName = str("serviceName");
        if (!serviceName)
            serviceName = str("service_name");
        if (!serviceName && network == "grpc")
            serviceName = path;
        auto multiModeText = str("multiMode");
        if (!multiModeText)
            multiModeText = str("multi_mode");
        const auto multiMode = readLenientBoolText(multiModeText);
        const auto mode = str("mode");
        const Json* headers = jsonMap(jsonEntry(o, "headers"));

        Json options = o;
        putIfNonEmpty(options, "host", host);
        putIfNonEmpty(options, "path", path);
        putIfNonEmpty(options, "serviceName", serviceName);
        if (multiMode)
            options["multiMode"] = *multiMode;
        putIfNonEmpty(options, "mode", mode);
        if (headers && !headers->empty())
            options["headers"] = *headers;
        if (str("tls") == std::optional<std::string>("tls"))
            options["tls"] = "tls";
        for (const char* key : { "sni", "fp", "alpn" })
            putIfPresent(options, key, str(key));

        ServerNodeExtras extras;
        extras.uuid = str("id") ? std::optional<QString>(qstringFrom(*str("id"))) : std::nullopt;
        if (auto aid = str("aid"))
            extras.alterId = qstringFrom(*aid);
        extras.security = qstringFrom(str("scy").value_or("auto"));
        extras.network = qstringFrom(network);
        const auto port = readLenientInt(jsonEntry(o, "port")).value_or(0);
        return ServerNode(qstringFrom(str("add").value_or("")), qstringFrom(str("ps").value_or("Unknown")), port, QStringLiteral("vmess"),
            std::move(options), std::move(extras));
    } catch (const NodeFormatError&) {
        throw;
    } catch (const std::exception& e) {
        throw NodeFormatError(QStringLiteral("Failed to parse link: ") + QString::fromUtf8(e.what()));
    }
}

namespace {

// A URI-style scheme: its node type (also the name a link without one gets), the port a link
// without one dials, and what it reads into the node's options and extras. The options keep
// the order fill writes them in.
struct UriScheme {
    const char* type;
    std::int64_t defaultPort;
    void (*fill)(const UriLink& link, Json& options, ServerNodeExtras& extras);
};

// The credential and the link's endpoint, first in the options of most schemes.
void putCredentialAndEndpoint(Json& o, const char* credentialKey, const UriLink& link)
{
    o[credentialKey] = link.credential;
    o["server"] = link.uri.host;
    o["port"] = link.uri.port;
}

void fillVlessLink(const UriLink& link, Json& o, ServerNodeExtras& extras)
{
    const LinkQuery& q = link.query;
    putCredentialAndEndpoint(o, "uuid", link);
    for (const char* key : { "encryption", "flow", "security", "sni", "fp", "pbk", "sid", "spx" })
        putIfPresent(o, key, q.get(key));
    putBool(o, "allowInsecure", q.first({ "insecure", "allowInsecure", "allow_insecure" }));
    putTransportOptions(o, q);
    extras.uuid = nodetext::qstringFrom(link.credential);
    extras.network = nodetext::qstringFrom(networkOfQuery(q, true));
}

void fillTrojanLink(const UriLink& link, Json& o, ServerNodeExtras& extras)
{
    const LinkQuery& q = link.query;
    putCredentialAndEndpoint(o, "password", link);
    putIfPresent(o, "security", q.get("security"));
    putIfPresent(o, "sni", q.first({ "sni", "peer", "host" }));
    for (const char* key : { "fp", "pbk", "sid", "spx" })
        putIfPresent(o, key, q.get(key));
    putBool(o, "allowInsecure", q.first({ "allowInsecure", "allowinsecure", "insecure" }));
    putTransportOptions(o, q);
    extras.uuid = nodetext::qstringFrom(link.credential);
    extras.network = nodetext::qstringFrom(networkOfQuery(q, true));
}

void fillAnytlsLink(const UriLink& link, Json& o, ServerNodeExtras& extras)
{
    const LinkQuery& q = link.query;
    putCredentialAndEndpoint(o, "password", link);
    o["security"] = q.get("security").value_or("tls");
    auto sni = q.first({ "sni", "peer", "host" });
    putIfNonEmpty(o, "sni", sni ? sni : std::optional<std::string>(link.uri.host));
    putIfNonEmpty(o, "alpn", q.get("alpn"));
    putIfNonEmpty(o, "fp", q.first({ "fp", "fingerprint" }));
    for (const char* key : { "pbk", "sid", "spx" })
        putIfPresent(o, key, q.get(key));
    putBool(o, "allowInsecure", q.first({ "insecure", "allowInsecure", "allow_insecure" }));
    putRaceAndSocket(o, q);
    extras.uuid = nodetext::qstringFrom(link.credential);
    extras.network = nodetext::qstringFrom(networkOfQuery(q, false));
}

void fillHysteria2Link(const UriLink& link, Json& o, ServerNodeExtras& extras)
{
    const LinkQuery& q = link.query;
    o["password"] = link.credential;
    putCredentialAndEndpoint(o, "auth", link);
    putIfPresent(o, "sni", q.first({ "peer", "sni" }));
    putBool(o, "allowInsecure", q.first({ "insecure", "allowInsecure" }));
    putIfPresent(o, "obfs", q.get("obfs"));
    putIfPresent(o, "obfs-password", q.get("obfs-password"));
    // Kept so that the subscription filter can refuse a pinned node the core would dial unpinned.
    putIfNonEmpty(o, "pinSHA256", q.get("pinSHA256"));
    extras.uuid = nodetext::qstringFrom(link.credential);
    extras.network = QStringLiteral("udp");
}

void fillTuicLink(const UriLink& link, Json& o, ServerNodeExtras& extras)
{
    const LinkQuery& q = link.query;
    // Split before decoding, so an escaped ":" stays inside its piece.
    const auto pieces = split(link.uri.userinfo, ':');
    const std::string uuid = decodeUserinfo(pieces.front());
    std::vector<std::string> rest;
    for (size_t i = 1; i < pieces.size(); ++i)
        rest.push_back(decodeUserinfo(pieces[i]));
    o["uuid"] = uuid;
    o["password"] = join(rest, ":");
    o["server"] = link.uri.host;
    o["port"] = link.uri.port;
    o["congestion_control"] = q.first({ "congestion_control", "cc" }).value_or("cubic");
    o["alpn"] = q.get("alpn").value_or("h3");
    o["sni"] = q.first({ "sni", "peer" }).value_or(link.uri.host);
    o["udp_relay_mode"] = q.first({ "udp_relay_mode", "udp" }).value_or("native");
    putBool(o, "allowInsecure", q.first({ "allow_insecure", "insecure", "allowInsecure" }));
    putBool(o, "disable_sni", q.get("disable_sni"));
    extras.uuid = nodetext::qstringFrom(uuid);
}

void fillWireguardLink(const UriLink& link, Json& o, ServerNodeExtras& extras)
{
    const LinkQuery& q = link.query;
    o["privateKey"] = link.credential;
    o["secretKey"] = link.credential;
    auto publicKey = q.first({ "publicKey", "public_key", "peer" });
    o["publicKey"] = publicKey ? Json(*publicKey) : Json();
    o["endpoint"] = link.uri.host + ":" + std::to_string(link.uri.port);
    o["address"] = q.first({ "address", "ip" }).value_or("10.0.0.1/32");
    auto mtu = q.get("mtu");
    o["mtu"] = mtu ? parseDecimalInt(*mtu).value_or(1420) : 1420;
    if (auto reserved = q.get("reserved"); reserved && !reserved->empty()) {
        Json list = Json::array();
        for (auto piece : split(*reserved, ','))
            list.push_back(parseIntOrZero(piece));
        o["reserved"] = std::move(list);
    }
    putIfPresent(o, "allowedIPs", q.first({ "allowedIPs", "allowed_ips" }));
    if (auto keepAlive = q.get("keepAlive"))
        o["keepAlive"] = parseDecimalInt(*keepAlive).value_or(0);
    extras.uuid = nodetext::qstringFrom(link.credential);
}

// The URI-style schemes by node type.
const UriScheme kShareLinkSchemes[] = {
    { "vless", 443, &fillVlessLink },
    { "trojan", 443, &fillTrojanLink },
    { "anytls", 443, &fillAnytlsLink },
    { "hysteria2", 443, &fillHysteria2Link },
    { "tuic", 443, &fillTuicLink },
    { "wireguard", 51820, &fillWireguardLink },
};

std::optional<ServerNode> parseUriScheme(std::string_view line, std::string_view type)
{
    const auto scheme = std::find_if(
        std::begin(kShareLinkSchemes), std::end(kShareLinkSchemes), [type](const UriScheme& row) { return type == row.type; });
    return tryParse([&]() -> std::optional<ServerNode> {
        auto link = readUriLink(line, scheme->type, scheme->defaultPort);
        if (!link)
            return std::nullopt;
        Json o = Json::object();
        ServerNodeExtras extras = extrasWithCaps(link->twCaps);
        scheme->fill(*link, o, extras);
        return ServerNode(nodetext::qstringFrom(link->uri.host), nodetext::qstringFrom(link->name), link->uri.port,
            QString::fromLatin1(scheme->type), std::move(o), std::move(extras));
    });
}

} // namespace

std::optional<ServerNode> ServerNode::fromLinkVless(std::string_view line)
{
    return parseUriScheme(line, "vless");
}

std::optional<ServerNode> ServerNode::fromLinkTrojan(std::string_view line)
{
    return parseUriScheme(line, "trojan");
}

std::optional<ServerNode> ServerNode::fromLinkAnytls(std::string_view line)
{
    return parseUriScheme(line, "anytls");
}

std::optional<ServerNode> ServerNode::fromLinkHysteria2(std::string_view line)
{
    return parseUriScheme(line, "hysteria2");
}

std::optional<ServerNode> ServerNode::fromLinkTuic(std::string_view line)
{
    return parseUriScheme(line, "tuic");
}

std::optional<ServerNode> ServerNode::fromLinkWireguard(std::string_view line)
{
    return parseUriScheme(line, "wireguard");
}

std::optional<ServerNode> ServerNode::fromLinkShadowsocks(std::string_view line)
{
    return tryParse([&]() -> std::optional<ServerNode> {
        auto uri = parseLinkUri(line);
        if (!uri)
            return std::nullopt;
        const LinkQuery query(readQueryParameters(uri->query));
        std::string method, password, host, name;
        std::int64_t port = 0;
        if (!uri->userinfo.empty() || uri->host.empty() || contains(line, "@")) {
            // Plain userinfo is percent-encoded; so may be the padding of a base64 one ("%3D").
            std::string user = decodeUserinfo(uri->userinfo);
            if (!contains(user, ":")) {
                if (auto decoded = decodeUrlSafeBase64Text(user))
                    user = *decoded;
            }
            const auto pieces = split(user, ':');
            if (pieces.size() < 2 || uri->port == 0)
                return std::nullopt;
            method = std::string(pieces.front());
            password = std::string(user.substr(pieces.front().size() + 1));
            host = uri->host;
            port = uri->port;
            name = linkDisplayName(uri->fragment, "shadowsocks");
        } else {
            std::string_view rest = line.substr(5);
            std::string_view fragment;
            if (contains(rest, "#")) {
                const auto pieces = split(rest, '#');
                rest = pieces[0];
                if (pieces.size() > 1)
                    fragment = pieces[1];
            }
            if (query.get("twCaps")) {
                if (const size_t question = rest.find('?'); question != std::string_view::npos)
                    rest = rest.substr(0, question);
            }
            auto decoded = decodeUrlSafeBase64Text(rest);
            if (!decoded)
                return std::nullopt;
            const size_t at = decoded->rfind('@');
            if (at == std::string::npos)
                return std::nullopt;
            const std::string user = decoded->substr(0, at);
            const std::string hostPart = decoded->substr(at + 1);
            const size_t colon = hostPart.rfind(':');
            if (colon == std::string::npos)
                return std::nullopt;
            host = hostPart.substr(0, colon);
            port = parseDecimalInt(hostPart.substr(colon + 1)).value_or(0);
            const auto pieces = split(user, ':');
            if (pieces.size() < 2)
                return std::nullopt;
            method = std::string(pieces.front());
            password = user.substr(pieces.front().size() + 1);
            name = linkDisplayName(fragment, "shadowsocks");
        }
        Json o = Json::object();
        o["password"] = password;
        o["method"] = method;
        // The core has no plugins: kept so that the subscription filter refuses the node.
        putIfNonEmpty(o, "plugin", query.get("plugin"));
        ServerNodeExtras extras = extrasWithCaps(twCapsFromQuery(query.get("twCaps")));
        extras.uuid = nodetext::qstringFrom(password);
        extras.security = nodetext::qstringFrom(method);
        return ServerNode(
            nodetext::qstringFrom(host), nodetext::qstringFrom(name), port, QStringLiteral("shadowsocks"), std::move(o), std::move(extras));
    });
}

QList<ServerNode> parseShareLinks(const QString& input)
{
    const NodeFieldPool pool;
    QList<ServerNode> nodes;
    if (input.isEmpty())
        return nodes;
    std::string text = input.toStdString();
    if (!contains(text, "://")) {
        std::string compact = withoutWhiteSpace(text);
        while (compact.size() % 4 != 0)
            compact.push_back('=');
        auto bytes = decodeBase64(compact);
        if (bytes && isValidUtf8(*bytes) && (contains(*bytes, "://") || contains(*bytes, "\n")))
            text = std::move(*bytes);
    }

    using Parser = std::optional<ServerNode> (*)(std::string_view);
    static const std::pair<std::string_view, Parser> schemes[] = {
        { "vmess://", [](std::string_view l) -> std::optional<ServerNode> { return ServerNode::fromLinkVmess(l); } },
        { "vless://", &ServerNode::fromLinkVless },
        { "trojan://", &ServerNode::fromLinkTrojan },
        { "ss://", &ServerNode::fromLinkShadowsocks },
        { "hysteria2://", &ServerNode::fromLinkHysteria2 },
        { "hy2://", &ServerNode::fromLinkHysteria2 },
        { "wireguard://", &ServerNode::fromLinkWireguard },
        { "wg://", &ServerNode::fromLinkWireguard },
        { "tuic://", &ServerNode::fromLinkTuic },
        { "anytls://", &ServerNode::fromLinkAnytls },
        { "umbrine://", &ServerNode::fromLinkUmbrine },
        { "vantrel://", &ServerNode::fromLinkVantrel },
    };

    std::string_view all(text);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = all.size();
        const std::string_view line = trim(all.substr(start, end - start));
        start = (end + 1 < all.size() && all[end] == '\r' && all[end + 1] == '\n') ? end + 2 : end + 1;
        if (line.empty())
            continue;
        for (const auto& [prefix, parse] : schemes) {
            if (!startsWith(line, prefix))
                continue;
            try {
                if (auto node = parse(line))
                    nodes.push_back(std::move(*node));
            } catch (...) {
            }
            break;
        }
    }
    return nodes;
}
