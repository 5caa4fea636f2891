#include "app/nodes/clash_proxies.h"

#include "app/log/secure_logger.h"
#include "app/nodes/node_field_pool.h"
#include "app/nodes/node_text.h"
#include "app/nodes/outbound_builders.h"
#include "app/nodes/outbound_readers.h"
#include "app/nodes/share_links.h"
#include "app/runtime/json_readers.h"

#include <libfyaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <set>

using namespace nodetext;

namespace {

std::optional<std::string> trimmedJsonString(const Json* value)
{
    auto text = jsonString(value);
    if (!text)
        return std::nullopt;
    auto t = trimmed(*text);
    if (t.empty())
        return std::nullopt;
    return t;
}

const Json* entry(const Json* map, std::string_view key)
{
    return map ? jsonEntry(*map, key) : nullptr;
}

std::optional<std::string> str(const Json* map, std::string_view key)
{
    return jsonString(entry(map, key));
}

template <typename... Opts> std::optional<std::string> firstOf(Opts&&... options)
{
    std::optional<std::string> result;
    ((result ? void() : void(result = options)), ...);
    return result;
}

const Json* firstMapOf(const Json& map, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (const Json* m = jsonMap(jsonEntry(map, name)))
            return m;
    return nullptr;
}

bool isTrueOrTlsText(const Json* value)
{
    return isTrueValue(value) || (value && value->is_string() && value->get_ref<const std::string&>() == "tls");
}

void putNonEmpty(Json& options, const char* key, const std::optional<std::string>& value)
{
    if (value && !value->empty())
        options[key] = *value;
}

void applyAlpnRule(Json& options)
{
    auto it = options.find("alpn");
    if (it == options.end() || !it->is_array())
        return;
    std::vector<std::string> parts;
    for (const auto& item : *it)
        parts.push_back(jsonTextForm(item));
    *it = join(parts, ",");
}

struct Transport {
    const Json* split = nullptr;
    const Json* xhttp = nullptr;
};

// Header names are case-insensitive: "Host" first, then any other spelling of it.
std::optional<std::string> hostHeaderOf(const Json* headers)
{
    if (auto exact = str(headers, "Host"))
        return exact;
    if (!headers)
        return std::nullopt;
    for (auto it = headers->begin(); it != headers->end(); ++it)
        if (asciiLower(it.key()) == "host")
            return jsonString(it->is_null() ? nullptr : &*it);
    return std::nullopt;
}

// The HTTP transport lists its paths ("path: [/a, /b]"); the core takes one, the first.
std::optional<std::string> pathOf(const Json* opts)
{
    const Json* path = entry(opts, "path");
    if (path && path->is_array())
        return path->empty() ? std::nullopt : jsonString(path->front().is_null() ? nullptr : &path->front());
    return jsonString(path);
}

// The transport options shared by vmess, trojan and vless.
Transport applyTransport(const Json& in, Json& options)
{
    Transport t;
    t.split = firstMapOf(in, { "splithttp-opts", "splithttpOpts", "split-http-opts", "splitHttpOpts" });
    t.xhttp = firstMapOf(in, { "xhttp-opts", "xhttpOpts" });
    if (!t.xhttp)
        t.xhttp = t.split;
    const Json* w = jsonMap(jsonEntry(in, "ws-opts"));
    const Json* g = firstMapOf(in, { "grpc-opts", "grpcOpts" });
    const Json* h = firstMapOf(in, { "h2-opts", "http-opts", "httpOpts" });
    const Json* x = t.xhttp;

    const Json* mm = entry(g, "multiMode");
    if (!mm)
        mm = entry(g, "multi_mode");
    const auto multiMode = readLenientBoolText(jsonString(mm));
    const auto host = firstOf(hostHeaderOf(jsonMap(entry(w, "headers"))), joinHostList(entry(h, "host")), joinHostList(entry(x, "host")));
    const auto path = firstOf(str(w, "path"), pathOf(h), str(x, "path"));
    const auto serviceName = firstOf(str(g, "grpc-service-name"), str(g, "serviceName"));
    const auto mode = str(x, "mode");
    const Json* headers = jsonMap(entry(x, "headers"));

    putNonEmpty(options, "host", host);
    putNonEmpty(options, "path", path);
    putNonEmpty(options, "serviceName", serviceName);
    putNonEmpty(options, "mode", mode);
    if (multiMode)
        options["multiMode"] = *multiMode;
    if (headers && !headers->empty())
        options["headers"] = *headers;
    return t;
}

std::optional<std::string> fingerprintOf(const Json& in)
{
    return firstOf(str(&in, "fp"), str(&in, "client-fingerprint"));
}

const Json* realityOf(const Json& in)
{
    return firstMapOf(in, { "reality-opts", "realityOpts" });
}

void applyReality(const Json* r, Json& options)
{
    if (!r)
        return;
    const std::pair<const char*, const char*> keys[] = { { "pbk", "public-key" }, { "sid", "short-id" }, { "spx", "spider-x" } };
    for (const auto& [out, in] : keys)
        if (const Json* v = jsonEntry(*r, in))
            options[out] = *v;
}

void applyOwnRealityKeys(const Json& in, Json& options)
{
    for (const char* key : { "pbk", "sid", "spx" })
        if (const Json* v = jsonEntry(in, key))
            options[key] = *v;
}

// "security" = the map's own, else "reality" with reality options, else "tls" when tls is on.
std::optional<std::string> securityOf(const Json& in, const Json* r)
{
    if (auto s = str(&in, "security"))
        return s;
    if (r)
        return std::string("reality");
    if (isTrueValue(jsonEntry(in, "tls")))
        return std::string("tls");
    return std::nullopt;
}

std::string trojanLikeNetwork(const Json& in, const Transport& t)
{
    if (auto n = str(&in, "network"))
        return *n;
    if (t.split)
        return "splithttp";
    if (t.xhttp)
        return "xhttp";
    return "tcp";
}

Json sniOrServer(const Json& in, const std::string& server)
{
    if (const Json* v = jsonEntry(in, "sni"))
        return *v;
    if (const Json* v = jsonEntry(in, "servername"))
        return *v;
    return server;
}

std::string portText(std::int64_t port)
{
    return std::to_string(port);
}

} // namespace

std::string clashNodeName(const Json& map)
{
    for (const char* key : { "name", "tag", "ps", "remarks" })
        if (auto t = trimmedJsonString(jsonEntry(map, key)))
            return *t;
    return "Unknown";
}

ServerNode ServerNode::fromClashConfig(Json inMap)
{
    if (!inMap.is_object())
        inMap = Json::object();
    const Json& in = inMap;
    std::string type = firstOf(str(&in, "type"), str(&in, "protocol")).value_or("");
    const std::string name = clashNodeName(in);
    std::string server = firstOf(str(&in, "server"), str(&in, "add")).value_or("");
    std::int64_t port = readLenientInt(jsonEntry(in, "port")).value_or(0);
    const Json* endpoint = jsonMap(jsonEntry(in, "endpoint"));
    if ((server.empty() || port == 0) && endpoint) {
        if (server.empty())
            server = firstOf(trimmedJsonString(jsonEntry(*endpoint, "domain")), trimmedJsonString(jsonEntry(*endpoint, "ip"))).value_or("");
        if (port == 0)
            port = readLenientInt(jsonEntry(*endpoint, "port")).value_or(0);
    }
    if (type.empty()) {
        if (endpoint || jsonMap(jsonEntry(in, "vantrel")))
            type = "vantrel";
        else if (str(&in, "add") && (str(&in, "id") || str(&in, "uuid")))
            type = "vmess";
    }

    const QString qServer = qstringFrom(server);
    const QString qName = qstringFrom(name);
    auto opt = [](const std::optional<std::string>& v) { return v ? std::optional<QString>(qstringFrom(*v)) : std::nullopt; };
    Json options = in;
    ServerNodeExtras extras;

    if (type == "vmess") {
        extras.uuid = opt(firstOf(str(&in, "uuid"), str(&in, "id")));
        const Json* aid = jsonEntry(in, "alterId");
        if (!aid)
            aid = jsonEntry(in, "aid");
        extras.alterId = aid ? qstringFrom(jsonTextForm(*aid)) : QStringLiteral("0");
        extras.security = qstringFrom(firstOf(str(&in, "cipher"), str(&in, "security")).value_or("auto"));
        const Transport t = applyTransport(in, options);
        std::string network;
        if (auto n = str(&in, "network"))
            network = *n;
        else if (jsonEntry(in, "ws-opts"))
            network = "ws";
        else if (jsonEntry(in, "grpc-opts") || jsonEntry(in, "grpcOpts"))
            network = "grpc";
        else if (jsonEntry(in, "h2-opts") || jsonEntry(in, "http-opts") || jsonEntry(in, "httpOpts"))
            network = "h2";
        else if (t.split)
            network = "splithttp";
        else if (t.xhttp)
            network = "xhttp";
        else
            network = "tcp";
        extras.network = qstringFrom(network);
        if (isTrueOrTlsText(jsonEntry(in, "tls")))
            options["tls"] = "tls";
        if (const Json* sni = jsonEntry(in, "sni"))
            options["sni"] = *sni;
        else if (const Json* sn = jsonEntry(in, "servername"))
            options["sni"] = *sn;
        if (auto fp = fingerprintOf(in))
            options["fp"] = *fp;
        applyAlpnRule(options);
        return ServerNode(qServer, qName, port, QStringLiteral("vmess"), std::move(options), std::move(extras));
    }
    if (type == "trojan" || type == "vless") {
        const bool vless = type == "vless";
        extras.uuid = opt(vless ? str(&in, "uuid") : str(&in, "password"));
        const Json* r = realityOf(in);
        if (vless) {
            if (auto id = str(&in, "uuid"))
                options["uuid"] = *id;
            if (auto enc = str(&in, "encryption"))
                options["encryption"] = *enc;
            if (auto sec = securityOf(in, r))
                options["security"] = *sec;
            options["sni"] = sniOrServer(in, server);
        } else {
            options["sni"] = sniOrServer(in, server);
            if (auto sec = securityOf(in, r))
                options["security"] = *sec;
        }
        if (auto fp = fingerprintOf(in))
            options["fp"] = *fp;
        applyReality(r, options);
        const Transport t = applyTransport(in, options);
        extras.network = qstringFrom(trojanLikeNetwork(in, t));
        applyAlpnRule(options);
        return ServerNode(
            qServer, qName, port, vless ? QStringLiteral("vless") : QStringLiteral("trojan"), std::move(options), std::move(extras));
    }
    if (type == "ss" || type == "shadowsocks2022") {
        extras.uuid = opt(str(&in, "password"));
        extras.security = opt(type == "ss" ? str(&in, "cipher") : firstOf(str(&in, "cipher"), str(&in, "method")));
        return ServerNode(qServer, qName, port, QStringLiteral("shadowsocks"), std::move(inMap), std::move(extras));
    }
    if (type == "hysteria2") {
        extras.uuid = opt(str(&in, "password"));
        extras.network = QStringLiteral("udp");
        const Json* sni = jsonEntry(in, "sni");
        if (!sni)
            sni = jsonEntry(in, "peer");
        options["sni"] = sni ? *sni : Json();
        return ServerNode(qServer, qName, port, QStringLiteral("hysteria2"), std::move(options), std::move(extras));
    }
    if (type == "wireguard") {
        const std::string privateKey = firstOf(str(&in, "private-key"), str(&in, "privateKey")).value_or("");
        const std::string publicKey = firstOf(str(&in, "public-key"), str(&in, "publicKey")).value_or("");
        extras.uuid = qstringFrom(privateKey);
        options["privateKey"] = privateKey;
        options["secretKey"] = privateKey;
        options["publicKey"] = publicKey;
        options["endpoint"] = server + ":" + portText(port);
        options["address"] = firstOf(str(&in, "ip"), str(&in, "address")).value_or("10.0.0.1/32");
        options["mtu"] = readLenientInt(jsonEntry(in, "mtu")).value_or(1420);
        if (auto it = in.find("reserved"); it != in.end() && !it->is_null())
            options["reserved"] = it->is_array() ? *it : Json();
        putNonEmpty(options, "allowedIPs",
            firstOf(joinHostList(jsonEntry(in, "allowed-ips")), joinHostList(jsonEntry(in, "allowed_ips")),
                joinHostList(jsonEntry(in, "allowedIPs"))));
        return ServerNode(qServer, qName, port, QStringLiteral("wireguard"), std::move(options), std::move(extras));
    }
    if (type == "tuic") {
        const std::string uuid = str(&in, "uuid").value_or("");
        extras.uuid = qstringFrom(uuid);
        options["uuid"] = uuid;
        options["password"] = firstOf(str(&in, "password"), str(&in, "token")).value_or("");
        options["congestion_control"] = firstOf(str(&in, "congestion-controller"), str(&in, "congestion_control")).value_or("cubic");
        options["udp_relay_mode"] = firstOf(str(&in, "udp-relay-mode"), str(&in, "udp_relay_mode")).value_or("native");
        options["sni"] = str(&in, "sni").value_or(server);
        applyAlpnRule(options);
        return ServerNode(qServer, qName, port, QStringLiteral("tuic"), std::move(options), std::move(extras));
    }
    if (type == "umbrine") {
        extras.uuid = opt(str(&in, "password"));
        extras.network = qstringFrom(str(&in, "network").value_or("tcp"));
        const Json profile = readUmbrineProfile(in);
        for (auto it = profile.begin(); it != profile.end(); ++it)
            options[it.key()] = it.value();
        const Json* r = realityOf(in);
        options["security"] = securityOf(in, r).value_or("tls");
        putNonEmpty(options, "sni", firstOf(str(&in, "sni"), str(&in, "servername"), std::optional<std::string>(server)));
        if (isTrueValue(jsonEntry(in, "skip-cert-verify")) || isTrueValue(jsonEntry(in, "allowInsecure")))
            options["allowInsecure"] = true;
        if (auto fp = fingerprintOf(in))
            options["fp"] = *fp;
        applyReality(r, options);
        applyOwnRealityKeys(in, options);
        std::optional<std::string> templateId
            = firstOf(str(&in, "template-id"), str(&in, "templateId"), str(&in, "tid"), jsonString(jsonEntry(profile, "templateId")));
        putNonEmpty(options, "templateId", templateId);
        putNonEmpty(options, "templateSource", firstOf(str(&in, "template-source"), str(&in, "templateSource")));
        const Json* cn = jsonEntry(in, "cn-reachable");
        if (!cn)
            cn = jsonEntry(in, "cnReachable");
        if (cn)
            options["cnReachable"] = *cn;
        applyAlpnRule(options);
        return ServerNode(qServer, qName, port, QStringLiteral("umbrine"), std::move(options), std::move(extras));
    }
    if (type == "vantrel") {
        extras.uuid = QString();
        extras.network = qstringFrom(str(&in, "network").value_or("tcp"));
        return ServerNode(qServer, qName, port, QStringLiteral("vantrel"), std::move(options), std::move(extras));
    }
    if (type == "anytls") {
        extras.uuid = opt(str(&in, "password"));
        extras.network = qstringFrom(str(&in, "network").value_or("tcp"));
        const Json* r = realityOf(in);
        if (auto sec = securityOf(in, r))
            options["security"] = *sec;
        options["sni"] = sniOrServer(in, server);
        if (auto fp = fingerprintOf(in))
            options["fp"] = *fp;
        applyReality(r, options);
        applyOwnRealityKeys(in, options);
        applyAlpnRule(options);
        return ServerNode(qServer, qName, port, QStringLiteral("anytls"), std::move(options), std::move(extras));
    }

    consolePrint(QStringLiteral("[ServerNode] fromClashConfig: unrecognized proxy type \"%1\" for node \"%2\" - node will be unusable")
                     .arg(qstringFrom(type), qName));
    return ServerNode(qServer, qName, port, qstringFrom(type), std::move(inMap));
}

namespace {

// [0-9]+ ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )?  or  . [0-9]+ ( [eE] [-+]? [0-9]+ )?
bool isYamlFloat(std::string_view t)
{
    size_t i = 0;
    auto digits = [&] {
        const size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        return i - start;
    };
    const size_t whole = digits();
    if (i < t.size() && t[i] == '.') {
        ++i;
        const size_t fraction = digits();
        if (!whole && !fraction)
            return false;
    } else if (!whole) {
        return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == t.size();
}

// Plain scalars resolve as YAML 1.2's core schema does; quoted or tagged ones stay texts.
Json yamlScalar(bool plain, const std::string& text)
{
    if (!plain)
        return text;
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
        return nullptr;
    if (text == "true" || text == "True" || text == "TRUE")
        return true;
    if (text == "false" || text == "False" || text == "FALSE")
        return false;
    const char first = text.front();
    const bool numeric = (first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.';
    if (!numeric)
        return text;
    auto allOf = [](std::string_view t, auto pred) { return !t.empty() && std::all_of(t.begin(), t.end(), pred); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const std::string_view unsignedPart = (first == '-' || first == '+') ? std::string_view(text).substr(1) : std::string_view(text);
    if (allOf(unsignedPart, isDigit)) {
        if (auto v = parseInt(text))
            return *v;
        try {
            return std::stod(text); // out of integer range: a float, as YAML's core schema reads it
        } catch (...) {
            return text;
        }
    }
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
        const bool hex = text[1] == 'x';
        const std::string_view digits = std::string_view(text).substr(2);
        const bool valid
            = allOf(digits, [&](char c) { return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '7'); });
        if (valid) {
            std::int64_t value = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 8);
            if (ec == std::errc() && ptr == digits.data() + digits.size())
                return value;
        }
    }
    if (isYamlFloat(unsignedPart)) {
        try {
            return std::stod(text);
        } catch (...) {
        }
    }
    if (text == ".inf" || text == "+.inf" || text == ".Inf" || text == "+.Inf" || text == ".INF" || text == "+.INF")
        return std::numeric_limits<double>::infinity();
    if (text == "-.inf" || text == "-.Inf" || text == "-.INF")
        return -std::numeric_limits<double>::infinity();
    if (text == ".nan" || text == ".NaN" || text == ".NAN")
        return std::numeric_limits<double>::quiet_NaN();
    return text;
}

// Builds JSON straight from libfyaml's parse events. The document is built without recursion,
// duplicate keys reject the document (as YAML requires), and alias expansion is bounded by
// the size of the input so a small hostile text cannot expand into gigabytes.
class JsonYamlBuilder {
public:
    explicit JsonYamlBuilder(size_t nodeBudget)
        : m_budget(nodeBudget)
    {
    }

    int documents() const { return m_documents; }
    Json takeRoot() { return std::move(m_root); }

    void handle(const fy_event& event)
    {
        switch (event.type) {
        case FYET_DOCUMENT_START:
            ++m_documents;
            break;
        case FYET_ALIAS: {
            auto it = m_anchors.find(textOf(event.alias.anchor));
            if (it == m_anchors.end())
                throw std::runtime_error("unknown alias");
            // An alias puts its whole value here, at whatever depth this is.
            if (m_stack.size() + it->second.height > size_t(kJsonMaxDepth))
                throw std::runtime_error("YAML document nests too deep");
            complete(it->second.value, std::string(), it->second.nodes, 0, it->second.height);
            break;
        }
        case FYET_SCALAR: {
            // Only a plain scalar without a tag is resolved; quoted or tagged ones stay texts.
            const bool plain = fy_token_scalar_style(event.scalar.value) == FYSS_PLAIN && !event.scalar.tag;
            const std::string text = textOf(event.scalar.value);
            if (plain && text == "<<" && expectsKey()) {
                // A merge key: its value's members join this mapping (YAML 1.1, as Clash's readers do).
                m_stack.back().mergePending = true;
                countNodes(1);
                break;
            }
            complete(yamlScalar(plain, text), textOf(event.scalar.anchor), 1);
            break;
        }
        case FYET_SEQUENCE_START:
            enterCollection();
            m_stack.push_back(Frame { Json::array(), textOf(event.sequence_start.anchor), m_count, std::nullopt, 1, false, {} });
            break;
        case FYET_MAPPING_START: {
            enterCollection();
            // Room for as many members as the last mapping at this depth had (up to a proxy's
            // worth): the proxies of a list are alike, so theirs are built at their final size.
            Json mapping = Json::object();
            if (m_stack.size() < m_mappingSizes.size())
                mapping.get_ref<Json::object_t&>().reserve(std::min<size_t>(m_mappingSizes[m_stack.size()], kReservedMembers));
            m_stack.push_back(Frame { std::move(mapping), textOf(event.mapping_start.anchor), m_count, std::nullopt, 1, false, {} });
            break;
        }
        case FYET_SEQUENCE_END:
        case FYET_MAPPING_END:
            finishFrame();
            break;
        default:
            break;
        }
    }

private:
    struct Frame {
        Json value;
        std::string anchor;
        size_t countAtStart = 0;
        std::optional<std::string> key;
        int height = 1; // levels of collections in value, itself included
        bool mergePending = false; // the next value completed here is a merge key's
        std::set<std::string> mergedKeys; // members a merge brought, which a key of the mapping's own replaces
    };
    struct Anchored {
        Json value;
        size_t nodes = 0;
        int height = 0;
    };

    static std::string textOf(fy_token* token)
    {
        if (!token)
            return std::string();
        size_t length = 0;
        const char* text = fy_token_get_text(token, &length);
        return text ? std::string(text, length) : std::string();
    }

    // The values built here are copied and printed recursively, so they nest no deeper
    // than a parsed JSON document may.
    void enterCollection() const
    {
        if (m_stack.size() >= size_t(kJsonMaxDepth))
            throw std::runtime_error("YAML document nests too deep");
    }

    void finishFrame()
    {
        if (m_stack.empty())
            throw std::runtime_error("unbalanced YAML events");
        Frame frame = std::move(m_stack.back());
        m_stack.pop_back();
        if (frame.value.is_object()) {
            if (m_mappingSizes.size() <= m_stack.size())
                m_mappingSizes.resize(m_stack.size() + 1);
            m_mappingSizes[m_stack.size()] = frame.value.size();
        }
        complete(std::move(frame.value), frame.anchor, 0, m_count - frame.countAtStart, frame.height);
    }

    bool expectsKey() const { return !m_stack.empty() && m_stack.back().value.is_object() && !m_stack.back().key; }

    void countNodes(size_t added)
    {
        m_count += added;
        if (m_count > m_budget)
            throw std::runtime_error("YAML document expands too far");
    }

    // The members of a merge key's mapping, or of each mapping of its list, that the frame does
    // not hold yet: a key of the frame's own wins, and so does an earlier mapping of the list.
    static void merge(Frame& frame, const Json& value)
    {
        const auto mergeOne = [&frame](const Json& source) {
            if (!source.is_object())
                throw std::runtime_error("merge key needs a mapping");
            for (auto it = source.begin(); it != source.end(); ++it) {
                if (frame.value.contains(it.key()))
                    continue;
                frame.value[it.key()] = it.value();
                frame.mergedKeys.insert(it.key());
            }
        };
        if (value.is_array()) {
            for (const Json& source : value)
                mergeOne(source);
        } else {
            mergeOne(value);
        }
    }

    // height: levels of collections in value (0 for a scalar).
    void complete(Json value, const std::string& anchor, size_t added, size_t subtree = 0, int height = 0)
    {
        countNodes(added);
        if (!anchor.empty())
            m_anchors[anchor] = { value, added ? added : std::max<size_t>(subtree, 1), height };
        if (m_stack.empty()) {
            m_root = std::move(value);
            return;
        }
        Frame& top = m_stack.back();
        top.height = std::max(top.height, height + 1);
        if (top.value.is_array()) {
            top.value.push_back(std::move(value));
        } else if (top.mergePending) {
            top.mergePending = false;
            merge(top, value);
        } else if (!top.key) {
            top.key = jsonTextForm(value);
        } else {
            if (top.value.contains(*top.key) && top.mergedKeys.erase(*top.key) == 0)
                throw std::runtime_error("duplicate mapping key");
            top.value[*top.key] = std::move(value);
            top.key.reset();
        }
    }

    size_t m_budget;
    size_t m_count = 0;
    int m_documents = 0;
    Json m_root;
    std::vector<Frame> m_stack;
    // By depth, the member count of the last mapping that ended there.
    std::vector<size_t> m_mappingSizes;
    static constexpr size_t kReservedMembers = 32;
    // A later anchor of the same name replaces the earlier one, as YAML says.
    std::map<std::string, Anchored> m_anchors;
};

// Refuse documents nested deeper than any subscription needs before handing them to the
// parser, so neither it nor the builder's stack grows without bound. Block nesting needs
// indentation, flow nesting needs brackets.
bool nestingWithinLimit(std::string_view text)
{
    int flowDepth = 0;
    size_t lineLead = 0;
    bool inLead = true;
    for (char c : text) {
        if (c == '\n') {
            inLead = true;
            lineLead = 0;
            continue;
        }
        if (inLead) {
            if (c == ' ' || c == '\t' || c == '-' || c == '?' || c == ':') {
                if (++lineLead > 512)
                    return false;
            } else {
                inLead = false;
            }
        }
        if (c == '[' || c == '{') {
            if (++flowDepth > 64)
                return false;
        } else if ((c == ']' || c == '}') && flowDepth > 0) {
            --flowDepth;
        }
    }
    return true;
}

// Diagnostics of a parse go nowhere: a subscription's text never reaches stderr.
void discardDiagnostic(fy_diag*, void*, const char*, size_t) { }

struct DiagDeleter {
    void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
};
struct ParserDeleter {
    void operator()(fy_parser* parser) const { fy_parser_destroy(parser); }
};

// One YAML document as JSON; nullopt for no document, more than one, or a bad one.
std::optional<Json> readSingleYamlDocument(const std::string& source)
{
    if (!nestingWithinLimit(source))
        return std::nullopt;
    fy_diag_cfg diagConfig {};
    fy_diag_cfg_default(&diagConfig);
    diagConfig.fp = nullptr;
    diagConfig.output_fn = &discardDiagnostic;
    diagConfig.colorize = false;
    const std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diagConfig));
    if (!diag)
        return std::nullopt;
    fy_parse_cfg config {};
    config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
    config.diag = diag.get();
    // Declared after diag: the parser goes first.
    const std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&config));
    if (!parser || fy_parser_set_string(parser.get(), source.data(), source.size()) != 0)
        return std::nullopt;
    JsonYamlBuilder builder(source.size() + 100000);
    while (fy_event* event = fy_parser_parse(parser.get())) {
        bool refused = false;
        try {
            builder.handle(*event);
        } catch (const std::exception&) {
            refused = true;
        }
        fy_parser_event_free(parser.get(), event);
        // A second document makes the text no Clash document.
        if (refused || builder.documents() > 1)
            return std::nullopt;
    }
    if (fy_parser_get_stream_error(parser.get()) || builder.documents() != 1)
        return std::nullopt;
    return builder.takeRoot();
}

} // namespace

QList<ServerNode> parseClashProxies(const QString& text)
{
    const NodeFieldPool pool;
    QList<ServerNode> nodes;
    try {
        auto root = readSingleYamlDocument(text.toStdString());
        if (!root || !root->is_object())
            return nodes;
        auto proxies = root->find("proxies");
        if (proxies == root->end() || !proxies->is_array())
            return nodes;
        nodes.reserve(qsizetype(proxies->size()));
        for (Json& item : *proxies) {
            try {
                if (item.is_string()) {
                    auto decoded = parseJson(item.get_ref<const std::string&>());
                    if (decoded && decoded->is_object())
                        nodes.push_back(ServerNode::fromClashConfig(std::move(*decoded)));
                } else if (item.is_object()) {
                    nodes.push_back(ServerNode::fromClashConfig(std::move(item)));
                }
            } catch (...) {
            }
        }
    } catch (...) {
    }
    return nodes;
}
