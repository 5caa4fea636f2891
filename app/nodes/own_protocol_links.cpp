#include "app/log/secure_logger.h"
#include "app/nodes/link_query.h"
#include "app/nodes/node_text.h"
#include "app/nodes/outbound_builders.h"
#include "app/nodes/outbound_readers.h"
#include "app/nodes/share_links.h"
#include "app/runtime/json_readers.h"

using namespace nodetext;

namespace {

std::optional<Json> readRaceOption(const std::optional<std::string>& text)
{
    auto decoded = jsonDecodeOrNull(text);
    const Json* map = decoded ? jsonMap(*decoded) : nullptr;
    if (!map)
        return std::nullopt;
    Json out = Json::object();
    if (auto it = map->find("enabled"); it != map->end()) {
        if (!it->is_boolean())
            return std::nullopt;
        out["enabled"] = *it;
    }
    if (auto it = map->find("count"); it != map->end()) {
        if (!it->is_number_integer())
            return std::nullopt;
        const auto count
            = it->is_number_unsigned() ? std::int64_t(std::min<std::uint64_t>(it->get<std::uint64_t>(), 9)) : it->get<std::int64_t>();
        if (count < 1 || count > 8)
            return std::nullopt;
        out["count"] = count;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

std::optional<Json> readRuntimePaths(const std::optional<std::string>& text)
{
    if (!text || isBlank(*text))
        return std::nullopt;
    auto decoded = parseJson(*text);
    if (decoded && decoded->is_array()) {
        Json out = Json::array();
        for (const auto& item : *decoded) {
            auto t = trimmed(jsonTextForm(item));
            if (!t.empty())
                out.push_back(std::move(t));
        }
        if (out.empty())
            return std::nullopt;
        return out;
    }
    const Json raw(*text);
    return readTextList(&raw);
}

} // namespace

std::optional<ServerNode> ServerNode::fromLinkUmbrine(std::string_view line)
{
    try {
        if (!startsWith(line, "umbrine://"))
            return std::nullopt;
        auto uri = parseLinkUri(line);
        if (!uri)
            return std::nullopt;
        if (uri->port == 0)
            uri->port = 443;
        const LinkQuery q(readQueryParameters(uri->query));
        const std::string& host = uri->host;
        Json o = Json::object();
        const std::string password = decodeUserinfo(uri->userinfo);
        o["password"] = password;
        o["server"] = host;
        o["port"] = uri->port;
        o["security"] = q.get("security").value_or("tls");
        auto put = [&](const char* key, const std::optional<std::string>& v, bool nonEmpty) {
            if (v && (!nonEmpty || !v->empty()))
                o[key] = *v;
        };
        auto sni = q.first({ "sni", "serverName", "servername", "peer", "host" });
        put("sni", sni ? sni : std::optional<std::string>(host), true);
        put("alpn", q.get("alpn"), true);
        put("fp", q.first({ "fp", "client-fingerprint" }), true);
        for (const char* key : { "pbk", "sid", "spx" })
            put(key, q.get(key), false);
        if (auto b = readLenientBoolText(q.first({ "insecure", "allowInsecure", "allow_insecure" })))
            o["allowInsecure"] = *b;

        const auto personaPack = jsonDecodeOrNull(q.first({ "personaPack", "persona-pack", "persona_pack" }));
        auto templateId = q.first({ "templateId", "template-id", "tid" });
        if ((!templateId || templateId->empty()) && personaPack) {
            Json holder = Json::object();
            holder["personaPack"] = *personaPack;
            templateId = readTemplateId(holder);
        }
        put("templateId", templateId, true);
        put("templateSource", q.first({ "templateSource", "template-source" }), true);
        put("ticket", q.get("ticket"), false);
        if (auto profile = jsonDecodeOrNull(q.first({ "h2ProfileSpec", "h2_profile_spec", "h2-profile-spec" }));
            profile && (profile->is_object() || profile->is_array()))
            o["h2ProfileSpec"] = std::move(*profile);
        if (auto b = readLenientBoolText(q.first({ "cnReachable", "cn-reachable" })))
            o["cnReachable"] = *b;
        if (auto b = readLenientBoolText(q.first({ "udpAssociation", "udp-association", "udp_association", "udp_assoc" })))
            o["udpAssociation"] = *b;
        put("domainType", q.get("domainType"), false);
        put("recommendedDomainType", q.first({ "recommendedDomainType", "recommended-domain-type", "recommended_domain_type" }), true);
        put("siteProfile", q.first({ "siteProfile", "site-profile", "site_profile" }), true);
        put("persona", q.get("persona"), true);
        put("keyQueryPath", q.first({ "keyQueryPath", "key-query-path", "key_query_path" }), true);
        put("coverTraffic", q.first({ "coverTraffic", "cover-traffic", "cover_traffic" }), true);
        if (auto routes = jsonDecodeOrNull(q.first({ "coverRoutes", "cover-routes", "cover_routes" })); routes && routes->is_array())
            o["coverRoutes"] = std::move(*routes);
        if (auto paths = readRuntimePaths(q.first({ "generatedRuntimePaths", "generated-runtime-paths", "generated_runtime_paths" })))
            o["generatedRuntimePaths"] = std::move(*paths);
        put("personaPackId", q.first({ "personaPackId", "persona-pack-id", "persona_pack_id" }), true);
        if (personaPack && (personaPack->is_object() || personaPack->is_array()))
            o["personaPack"] = *personaPack;
        if (auto race = readRaceOption(q.get("race")))
            o["race"] = std::move(*race);
        if (auto race = readHandshakeRace(q.params()))
            o["handshakeRace"] = *race;
        if (Json so = readSocketOptions(q.params()); !so.empty())
            o["sockopt"] = std::move(so);

        ServerNodeExtras extras;
        Json caps = Json::array();
        for (const auto& cap : twCapsFromQuery(q.get("twCaps")))
            caps.push_back(stdStringFrom(cap));
        extras.twCaps = std::move(caps);
        extras.uuid = nodetext::qstringFrom(password);
        extras.network = nodetext::qstringFrom(q.first({ "type", "network" }).value_or("tcp"));
        return ServerNode(nodetext::qstringFrom(host), nodetext::qstringFrom(linkDisplayName(uri->fragment, "umbrine")), uri->port,
            QStringLiteral("umbrine"), std::move(o), std::move(extras));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<ServerNode> ServerNode::fromLinkVantrel(std::string_view line)
{
    auto print = [](const QString& text) { consolePrint(QStringLiteral("[ServerNode] fromLinkVantrel: ") + text); };
    try {
        if (!startsWith(line, "vantrel://"))
            return std::nullopt;
        std::string_view rest = line.substr(10);
        std::string_view payload = rest;
        std::string_view fragment;
        if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
            payload = rest.substr(0, hash);
            fragment = rest.substr(hash + 1);
        }
        if (payload.empty()) {
            print(QStringLiteral("empty payload"));
            return std::nullopt;
        }
        auto text = decodeUrlSafeBase64Text(payload);
        if (!text) {
            print(QStringLiteral("base64 decode failed: invalid base64 data"));
            return std::nullopt;
        }
        Json root;
        try {
            root = parseJsonOrThrow(*text);
        } catch (const std::exception& e) {
            print(QStringLiteral("JSON decode failed: ") + QString::fromUtf8(e.what()));
            return std::nullopt;
        }
        if (!root.is_object()) {
            print(QStringLiteral("JSON root is %1, expected Map").arg(qstringFrom(kindName(root))));
            return std::nullopt;
        }
        static const Json emptyMap = Json::object();
        const Json* settingsMap = jsonMap(jsonEntry(root, "settings"));
        const Json& settings = settingsMap ? *settingsMap : emptyMap;
        const Json* endpointMap = jsonMap(jsonEntry(settings, "endpoint"));
        const Json& endpoint = endpointMap ? *endpointMap : emptyMap;
        const Json* tls = jsonMap(jsonEntry(settings, "tls"));
        const Json* vantrel = jsonMap(jsonEntry(settings, "vantrel"));

        std::string server;
        if (auto domain = jsonString(jsonEntry(endpoint, "domain")); domain && !domain->empty())
            server = *domain;
        else if (auto ip = jsonString(jsonEntry(endpoint, "ip")))
            server = *ip;
        std::int64_t port = 0;
        const Json* portValue = jsonEntry(endpoint, "port");
        if (portValue && portValue->is_number_integer())
            port = readLenientInt(portValue).value_or(0);
        else
            port = parseDecimalInt(portValue ? jsonTextForm(*portValue) : std::string("0")).value_or(0);
        if (server.empty() || port == 0) {
            auto raw = [&](const char* key) {
                auto it = endpoint.find(key);
                return qstringFrom(it == endpoint.end() ? std::string("null") : jsonTextForm(*it));
            };
            print(QStringLiteral("missing endpoint.domain/ip or port (got domain=\"%1\", ip=\"%2\", port=%3)")
                      .arg(raw("domain"), raw("ip"))
                      .arg(port));
            return std::nullopt;
        }
        const std::string tag = jsonString(jsonEntry(root, "tag")).value_or("");
        const std::string name = !tag.empty() ? tag : linkDisplayName(fragment, "vantrel");
        Json o = Json::object();
        if (!tag.empty())
            o["tag"] = tag;
        o["protocol"] = "vantrel";
        if (tls)
            o["tls"] = *tls;
        if (vantrel)
            o["vantrel"] = *vantrel;
        o["endpoint"] = endpoint;
        ServerNodeExtras extras;
        extras.twCaps = root.contains("twCaps") ? root["twCaps"] : Json();
        extras.uuid = QString();
        extras.network = QStringLiteral("tcp");
        return ServerNode(qstringFrom(server), qstringFrom(name), port, QStringLiteral("vantrel"), std::move(o), std::move(extras));
    } catch (const std::exception& e) {
        print(QStringLiteral("unhandled error: ") + QString::fromUtf8(e.what()) + QLatin1Char('\n'));
        return std::nullopt;
    } catch (...) {
        print(QStringLiteral("unhandled error: unknown\n"));
        return std::nullopt;
    }
}
