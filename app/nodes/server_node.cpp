/*
 * Implements the value type for one server entry. Its fields sit in a shared, reference-counted
 * Data, so copies are cheap, while each object has a probe result of its own. Construction cleans
 * the input and, if a NodeFieldPool is current, shares texts and options with other nodes. A
 * builder chosen by protocol makes the outbound description, from which identity, stable key,
 * traffic tag, equality and hash are derived. Identity and tag are computed on first use and kept
 * in Data through atomics, so copies and threads share them.
 */
#include "app/nodes/server_node.h"

#include "app/nodes/node_errors.h"
#include "app/nodes/node_field_pool.h"
#include "app/nodes/node_identity.h"
#include "app/nodes/node_text.h"
#include "app/nodes/outbound_builders.h"
#include "app/runtime/json_readers.h"

#include <QRegularExpression>

#include <array>

using namespace nodetext;

namespace {

// Has to name the same words as the builder table in toOutboundJson; a word listed only here would
// count as supported and yet give an empty outbound.
const std::array<const char*, 10> kSupportedProtocols
    = { "vmess", "trojan", "vless", "shadowsocks", "hysteria2", "wireguard", "tuic", "anytls", "umbrine", "vantrel" };

// ASCII only. The set decides which node ids stableKey may use as they are; others make it try the
// next key or the hash.
bool isStableNodeIdChar(QChar c)
{
    const char16_t u16 = c.unicode();
    return (u16 >= 'a' && u16 <= 'z') || (u16 >= 'A' && u16 <= 'Z') || (u16 >= '0' && u16 <= '9') || u16 == '-' || u16 == '.' || u16 == ':'
        || u16 == '_';
}

// Tests the shape, not the value: IPv4 parts up to 999 pass, and IPv6 needs two to seven colons
// with at most four hex digits between them.
bool serverNodeIsIpLiteral(const QString& text)
{
    static const QRegularExpression v4(QStringLiteral("^(\\d{1,3}\\.){3}\\d{1,3}$"));
    static const QRegularExpression v6(QStringLiteral("^([0-9a-fA-F]{0,4}:){2,7}[0-9a-fA-F]{0,4}$"));
    return v4.match(text).hasMatch() || v6.match(text).hasMatch();
}

// Option "entry_pool_origin_port" as an integer or numeric text, else the node's port.
qint64 entryPoolOriginPort(const ServerNode& node)
{
    const Json* v = jsonEntry(node.options(), "entry_pool_origin_port");
    if (v && v->is_number_integer())
        return v->get<qint64>();
    if (auto parsed = jsonString(v)) {
        if (auto n = parseInt(*parsed))
            return *n;
    }
    return node.port();
}

} // namespace

// The comparison is exact, so a word in another letter case is not supported.
bool isSupportedProtocol(const QString& protocol)
{
    for (const char* word : kSupportedProtocols)
        if (protocol == QLatin1String(word))
            return true;
    return false;
}

// Keeps the order of the input and at most 16 distinct texts of 1 to 64 UTF-16 units. Entries that
// are skipped do not count towards the 16.
QStringList normalizeTwCaps(const Json* value)
{
    QStringList out;
    if (!value || !value->is_array())
        return out;
    // One entry that is not a string voids the whole list, so this pass must finish before
    // anything is copied.
    for (const auto& item : *value)
        if (!item.is_string())
            return out;
    for (const auto& item : *value) {
        const QString text = qstringFrom(item.get_ref<const std::string&>());
        if (text.isEmpty() || text.size() > 64 || out.contains(text))
            continue;
        out.push_back(text);
        if (out.size() == 16)
            break;
    }
    return out;
}

ServerNode::ServerNode(QString server, QString name, qint64 port, QString protocol, Json options, ServerNodeExtras extras)
{
    NodeFieldPool* const pool = NodeFieldPool::current();
    using Field = NodeFieldPool::Field;
    // Without a current pool the text is simply the node's own.
    const auto shared = [pool](Field field, QString text) { return pool ? pool->text(field, std::move(text)) : text; };
    auto* data = new Data;
    // d takes ownership at once, so an exception further down still frees the Data. Since d points
    // to const, the raw pointer is the way to fill it in during construction.
    d = QExplicitlySharedDataPointer<const Data>(data);
    data->server = shared(Field::server, std::move(server));
    data->name = std::move(name); // a node's own
    data->port = port;
    data->protocol = std::move(protocol);
    // The bit records that a value was given, which keeps a given empty text apart from a missing
    // one.
    const auto take = [&](std::optional<QString>& given, QString& text, Field field, Data::Given bit) {
        if (!given)
            return;
        text = shared(field, std::move(*given));
        data->present |= bit;
    };
    take(extras.uuid, data->uuid, Field::uuid, Data::kUuid);
    take(extras.alterId, data->alterId, Field::alterId, Data::kAlterId);
    take(extras.network, data->network, Field::network, Data::kNetwork);
    take(extras.security, data->security, Field::security, Data::kSecurity);
    if (!options.is_object())
        options = Json::object();
    // If the pool knows equal options, this node refers to the Data that holds them; otherwise it
    // keeps its own and offers them. The offer comes last because the pool is handed this very
    // Data, with its options in place.
    if (auto same = pool ? pool->sameOptions(options) : QExplicitlySharedDataPointer<const Data>()) {
        data->optionsOf = std::move(same);
    } else {
        dropSpareCapacity(options);
        data->ownOptions = std::move(options);
        if (pool)
            pool->offerOptions(d);
    }
    // Explicit capabilities replace those in the options even if they clean up to an empty list.
    // The fallback reads options(), so it must come after the options are stored.
    data->twCaps = extras.twCaps ? normalizeTwCaps(&*extras.twCaps) : normalizeTwCaps(jsonEntry(this->options(), "twCaps"));
    // Allocated only for a result that differs from the default, so unprobed nodes carry just a
    // null pointer.
    if (extras.probe != NodeProbeResult {})
        m_probe = std::make_unique<NodeProbeResult>(std::move(extras.probe));
}

// The fields are shared but the probe result is cloned, so a new measurement on one copy does not
// show on the other.
ServerNode::ServerNode(const ServerNode& other)
    : d(other.d)
    , m_probe(other.m_probe ? std::make_unique<NodeProbeResult>(*other.m_probe) : nullptr)
{
}

ServerNode& ServerNode::operator=(const ServerNode& other)
{
    if (this != &other) {
        d = other.d;
        m_probe = other.m_probe ? std::make_unique<NodeProbeResult>(*other.m_probe) : nullptr;
    }
    return *this;
}

ServerNode::~ServerNode() = default;

// Allocates on first access, even if the caller only reads; the const overload returns a shared
// default instead.
NodeProbeResult& ServerNode::probe()
{
    if (!m_probe)
        m_probe = std::make_unique<NodeProbeResult>();
    return *m_probe;
}

const NodeProbeResult& ServerNode::probe() const
{
    static const NodeProbeResult none;
    return m_probe ? *m_probe : none;
}

// Starts from the options and fills gaps from the fields. The name and capabilities replace what
// the options say, whereas type, server and uuid are written only where the option is missing or
// blank, and the port only where it is missing and the field is positive.
Json ServerNode::toJson() const
{
    Json out = options();
    if (!d->twCaps.isEmpty()) {
        Json caps = Json::array();
        for (const auto& cap : d->twCaps)
            caps.push_back(stdStringFrom(cap));
        out["twCaps"] = std::move(caps);
    }
    if (!d->name.trimmed().isEmpty())
        out["name"] = stdStringFrom(d->name);
    auto hasNonBlank = [&](const char* key) {
        auto text = jsonString(jsonEntry(out, key));
        return text && !isBlank(*text);
    };
    if (!d->protocol.trimmed().isEmpty() && !hasNonBlank("type"))
        out["type"] = stdStringFrom(d->protocol);
    if (!d->server.trimmed().isEmpty() && !hasNonBlank("server"))
        out["server"] = stdStringFrom(d->server);
    if (d->port > 0 && !jsonEntry(out, "port"))
        out["port"] = d->port;
    if ((d->present & Data::kUuid) && !d->uuid.trimmed().isEmpty() && !hasNonBlank("uuid"))
        out["uuid"] = stdStringFrom(d->uuid.trimmed());
    return out;
}

// An unknown protocol gives an empty object. A builder's exception, such as NodeFormatError from
// vantrelOutbound, passes to the caller.
Json ServerNode::toOutboundJson() const
{
    using Builder = Json (*)(const ServerNode&);
    static const std::pair<const char*, Builder> builders[] = {
        { "vmess", vmessOutbound },
        { "trojan", trojanOutbound },
        { "vless", vlessOutbound },
        { "shadowsocks", shadowsocksOutbound },
        { "hysteria2", hysteria2Outbound },
        { "wireguard", wireguardOutbound },
        { "tuic", tuicOutbound },
        { "anytls", anytlsOutbound },
        { "umbrine", umbrineOutbound },
        { "vantrel", vantrelOutbound },
    };
    for (const auto& [word, build] : builders) {
        if (d->protocol != QLatin1String(word))
            continue;
        Json out = build(*this);
        // An empty description stays empty, so callers can still recognise it as such.
        if (!out.empty() && !d->twCaps.isEmpty()) {
            Json caps = Json::array();
            for (const auto& cap : d->twCaps)
                caps.push_back(stdStringFrom(cap));
            out["twCaps"] = std::move(caps);
        }
        return out;
    }
    return Json::object();
}

// Returns the canonical JSON of "cored_id", IP version and outbound. If the builder throws,
// nothing is stored and the next call tries again.
const std::string& ServerNode::outboundIdentity() const
{
    if (const std::string* known = d->identity.load(std::memory_order_acquire))
        return *known;
    Json material = Json::object();
    const Json* coredId = jsonEntry(options(), "cored_id");
    material["cored_id"] = coredId ? Json(jsonTextForm(*coredId)) : Json();
    const auto ipVersion = nodeIpVersion(*this);
    material["ip_version"] = ipVersion ? Json(stdStringFrom(*ipVersion)) : Json();
    material["outbound"] = toOutboundJson();
    auto computed = std::make_unique<const std::string>(canonicalJsonStd(material));
    // Two threads may both compute it: the first to store it wins, the other's is dropped.
    const std::string* expected = nullptr;
    // The exchange succeeds only from null, so a stored identity is not replaced here. On failure
    // it puts the winner's pointer into expected, and the unique_ptr frees the text computed in
    // vain.
    if (d->identity.compare_exchange_strong(expected, computed.get(), std::memory_order_acq_rel))
        return *computed.release();
    return *expected;
}

// Gives a text even for a node whose outbound cannot be built: first the identity, then its fields
// with the raw options as JSON, and if encoding throws too, four fields joined by "|".
std::string ServerNode::stableKeySource() const
{
    try {
        return outboundIdentity();
    } catch (...) {
    }
    Json fallback = Json::object();
    fallback["protocol"] = stdStringFrom(d->protocol);
    fallback["address"] = stdStringFrom(d->server);
    fallback["port"] = d->port;
    fallback["uuid"] = (d->present & Data::kUuid) ? Json(stdStringFrom(d->uuid)) : Json();
    fallback["raw"] = options();
    try {
        return compactJsonStd(fallback);
    } catch (...) {
    }
    return stdStringFrom(d->protocol) + "|" + stdStringFrom(d->server) + "|" + std::to_string(d->port) + "|"
        + ((d->present & Data::kUuid) ? stdStringFrom(d->uuid) : std::string());
}

QString ServerNode::stableKey() const
{
    try {
        // The order is the priority. The key name becomes part of the result, so equal values
        // under different keys stay apart: "node_id" with " ab-1 " gives "node_id:ab-1".
        for (const char* key : { "cored_id", "node_id", "nodeId", "id" }) {
            const Json* v = jsonEntry(options(), key);
            if (!v)
                continue;
            const QString value = qstringFrom(jsonTextForm(*v)).trimmed();
            // An id that is blank, longer than 112 units or holds other characters is passed over,
            // and the next key gets its turn.
            if (value.isEmpty() || value.size() > 112)
                continue;
            if (std::all_of(value.begin(), value.end(), isStableNodeIdChar))
                return QLatin1String(key) + QLatin1Char(':') + value;
        }
    } catch (...) {
    }
    return QStringLiteral("sha256:") + qstringFrom(sha256Hex(stableKeySource()).substr(0, 32));
}

// Makes "p_" plus the first eight hex digits of the outbound's SHA-256. "cored_id" and the IP
// version are not added as they are for the identity, so unequal nodes can share a tag. A
// builder's exception reaches the caller.
QString ServerNode::trafficTag() const
{
    quint64 tag = d->tag.load(std::memory_order_acquire);
    // The flag marks the tag as computed, so a digest that starts with eight zeros is not mistaken
    // for an unset tag.
    if (!(tag & kTagKnown)) {
        const std::string digest = sha256Hex(compactJsonStd(toOutboundJson()));
        tag = kTagKnown | quint64(std::stoul(digest.substr(0, 8), nullptr, 16));
        d->tag.store(tag, std::memory_order_release); // every thread computes the same
    }
    static const char digits[] = "0123456789abcdef";
    char text[10] = { 'p', '_' };
    // Reads four bits at a time from the top, shifts 28 down to 0, which keeps leading zeros:
    // 0x0a1b2c3d gives "p_0a1b2c3d".
    for (int i = 0; i < 8; ++i)
        text[2 + i] = digits[(tag >> (28 - 4 * i)) & 0xf];
    return QString::fromLatin1(text, sizeof text);
}

// Copies share d and are equal at once. If either identity cannot be built, both sides are
// compared by stableKeySource. Probe results play no part.
bool ServerNode::operator==(const ServerNode& other) const
{
    if (d == other.d)
        return true;
    try {
        return outboundIdentity() == other.outboundIdentity();
    } catch (...) {
    }
    return stableKeySource() == other.stableKeySource();
}

// Uses the same sources in the same order as operator==, so that equal nodes get equal hashes;
// change the two together. The final 0 costs only collisions.
size_t ServerNode::hash() const
{
    try {
        return std::hash<std::string> {}(outboundIdentity());
    } catch (...) {
    }
    try {
        return std::hash<std::string> {}(stableKeySource());
    } catch (...) {
    }
    return 0;
}

bool isSnapshotWorthy(const ServerNode& node)
{
    return !node.options().empty();
}

// Returns a new node that connects to a pool member but still presents the origin's host name.
// This node stays unchanged.
ServerNode ServerNode::withEntryPoolEndpoint(const QString& memberAddress, qint64 memberPort) const
{
    Json options = this->options();
    auto originText = jsonString(jsonEntry(options, "entry_pool_origin_host"));
    // A recorded origin wins over the current server, so moving from member A to member B still
    // names the first host, not A.
    const std::string originHost = (originText && !isBlank(*originText)) ? *originText : stdStringFrom(d->server);
    const qint64 originPort = entryPoolOriginPort(*this);
    const qint64 port = memberPort > 0 ? memberPort : originPort;

    // The server is about to change, so the origin's name is written down as SNI unless the
    // options already give one.
    const Json* sni = jsonEntry(options, "sni");
    if (!sni || (sni->is_string() && sni->get_ref<const std::string&>().empty()))
        options["sni"] = originHost;
    const Json* networkOption = jsonEntry(options, "network");
    const std::string network = asciiLower(
        networkOption ? jsonTextForm(*networkOption) : ((d->present & Data::kNetwork) ? stdStringFrom(d->network) : std::string()));
    // For these transports the host is kept for the same reason; the network option counts before
    // the field.
    if (network == "ws" || network == "h2" || network == "xhttp" || network == "splithttp") {
        const Json* host = jsonEntry(options, "host");
        if (!host || (host->is_string() && host->get_ref<const std::string&>().empty()))
            options["host"] = originHost;
    }
    // toJson prefers the server option to the field, so the option must change along with it.
    options["server"] = stdStringFrom(memberAddress);
    options["entry_pool_origin_port"] = originPort;
    options["entry_pool_origin_host"] = originHost;

    // vantrelOutbound reads the endpoint before the node's own server and port, so an existing
    // endpoint has to be redirected too.
    if (d->protocol == QLatin1String("vantrel")) {
        if (const Json* endpoint = jsonMap(jsonEntry(options, "endpoint"))) {
            Json e = *endpoint;
            e["ip"] = stdStringFrom(memberAddress);
            e["port"] = port;
            auto domain = jsonString(jsonEntry(e, "domain"));
            // An origin that is itself an IP literal is not written as a domain.
            if ((!domain || isBlank(*domain)) && !serverNodeIsIpLiteral(qstringFrom(trimmed(originHost))))
                e["domain"] = originHost;
            options["endpoint"] = std::move(e);
        }
    }

    ServerNodeExtras extras;
    extras.uuid = uuid();
    extras.alterId = alterId();
    extras.network = this->network();
    extras.security = security();
    Json caps = Json::array();
    for (const auto& cap : d->twCaps)
        caps.push_back(stdStringFrom(cap));
    extras.twCaps = std::move(caps);
    // Only the latency is carried over; the rest of the probe result starts from its defaults.
    extras.probe.latencyMs = probe().latencyMs;
    return ServerNode(memberAddress, d->name, port, d->protocol, std::move(options), std::move(extras));
}
