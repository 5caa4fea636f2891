/*
 * Builds the outbound descriptions of the "umbrine" and "vantrel" protocols from a node's option
 * map. Options may come flat or nested and in several spellings, so the small readers at the top
 * settle which source wins and the two builders write the result under one fixed spelling. The
 * umbrine path lays the recognised profile values over a copy of the nested map inside the stream
 * block "ss". The vantrel path first brings the public key and short id to lowercase hex and
 * checks them, so a bad value throws NodeFormatError before any of the description is assembled.
 * Both return "c" and "s"; only umbrine adds "ss".
 */
#include "app/nodes/outbound_builders.h"

#include "app/nodes/node_errors.h"
#include "app/nodes/node_text.h"
#include "app/nodes/outbound_readers.h"
#include "app/runtime/json_readers.h"

using namespace nodetext;

namespace {

// The order of the names is their priority. A null map gives null, so callers can pass the result
// of jsonMap or umbrineSubMap unchecked. The returned pointer refers into the map and is good only
// while that map lives unchanged.
const Json* firstPresentIn(const Json* map, std::initializer_list<const char*> names)
{
    if (!map)
        return nullptr;
    for (const char* name : names)
        if (const Json* v = jsonEntry(*map, name))
            return v;
    return nullptr;
}

// Values copied into the description are detached from the node: encode and decode again.
Json deepCopy(const Json& value)
{
    return parseJson(compactJsonStd(value)).value_or(Json());
}

// Treats an empty text as missing, so a caller can test one optional and go on to its next source.
// A text of spaces still counts as present.
std::optional<std::string> nonEmptyText(const Json* value)
{
    auto t = jsonString(value);
    if (t && !t->empty())
        return t;
    return std::nullopt;
}

// Uppercase digits fail here, so callers lower the text first. An empty text passes, which leaves
// the length to the caller.
bool isHexText(std::string_view text)
{
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Accepts both cases because vantrelShortIdHex lowers the text after this test.
bool isAnyCaseHex(std::string_view text)
{
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

} // namespace

// Finds the nested umbrine map: directly in the options, then inside the stream settings, then
// inside "_tarnwell_streamSettings". Null means that none of them holds one.
const Json* umbrineSubMap(const Json& map)
{
    if (const Json* m = jsonMap(jsonEntry(map, "umbrine")))
        return m;
    for (const char* holder : { "streamSettings", "ss" }) {
        if (const Json* stream = jsonMap(jsonEntry(map, holder))) {
            if (const Json* m = jsonMap(jsonEntry(*stream, "umbrine")))
                return m;
            // The first holder that is a map decides: if "streamSettings" is a map without
            // "umbrine", "ss" is not consulted, though the fallback after the loop still is.
            break;
        }
    }
    if (const Json* stream = jsonMap(jsonEntry(map, "_tarnwell_streamSettings")))
        return jsonMap(jsonEntry(*stream, "umbrine"));
    return nullptr;
}

// Searches from the flat options through the nested map to the persona pack. Within one level the
// first spelling present decides, even when empty: with "templateId" as "" and "tid" as "x" in the
// same map, that level yields nothing and the search moves to the next.
std::optional<std::string> readTemplateId(const Json& map)
{
    const Json* sub = umbrineSubMap(map);
    if (auto t = nonEmptyText(firstPresentIn(&map, { "templateId", "template-id", "template_id", "tid" })))
        return t;
    if (auto t = nonEmptyText(firstPresentIn(sub, { "templateId", "template-id", "template_id", "tid" })))
        return t;
    // For the pack the nested map comes before the flat options, the reverse of the order used for
    // the id itself.
    const Json* pack = firstPresentIn(sub, { "personaPack", "persona-pack", "persona_pack" });
    if (!pack)
        pack = firstPresentIn(&map, { "personaPack", "persona-pack", "persona_pack" });
    if (const Json* packMap = jsonMap(pack)) {
        const Json* id = firstPresentIn(jsonMap(jsonEntry(*packMap, "template")), { "templateId", "template-id", "template_id" });
        // The pack's own id is tried only if "template" has no id entry; an empty one there still
        // counts as an entry and ends the search without a result.
        if (!id)
            id = firstPresentIn(packMap, { "templateId", "template-id", "template_id" });
        if (auto t = nonEmptyText(id))
            return t;
    }
    return std::nullopt;
}

// Collects the profile under camelCase keys, whichever spelling the node used. Keys without a
// usable value are left out, so umbrineOutbound can merge the result without blanking what the
// nested map already says.
Json readUmbrineProfile(const Json& map)
{
    const Json* sub = umbrineSubMap(map);
    Json out = Json::object();
    // Flat options win over the nested map. Presence alone decides, so an empty flat text hides a
    // filled nested one.
    auto lookup = [&](std::initializer_list<const char*> names) -> const Json* {
        if (const Json* v = firstPresentIn(&map, names))
            return v;
        return firstPresentIn(sub, names);
    };
    auto text = [&](const char* key, std::initializer_list<const char*> names) {
        if (auto t = nonEmptyText(lookup(names)))
            out[key] = *t;
    };
    // Takes a value of whatever JSON kind and drops only blank texts, because these options may
    // arrive as objects, lists or encoded text.
    auto structured = [&](const char* key, std::initializer_list<const char*> names) {
        const Json* v = lookup(names);
        if (!v || (v->is_string() && isBlank(v->get_ref<const std::string&>())))
            return;
        out[key] = deepCopy(*v);
    };
    text("coverTraffic", { "coverTraffic", "cover_traffic", "cover-traffic" });
    text("domainType", { "domainType", "domain_type", "domain-type" });
    text("recommendedDomainType", { "recommendedDomainType", "recommended_domain_type", "recommended-domain-type" });
    text("siteProfile", { "siteProfile", "site_profile", "site-profile" });
    text("persona", { "persona" });
    text("keyQueryPath", { "keyQueryPath", "key_query_path", "key-query-path" });
    structured("coverRoutes", { "coverRoutes", "cover_routes", "cover-routes" });
    structured("generatedRuntimePaths", { "generatedRuntimePaths", "generated_runtime_paths", "generated-runtime-paths" });
    text("personaPackId", { "personaPackId", "persona_pack_id", "persona-pack-id" });
    structured("personaPack", { "personaPack", "persona_pack", "persona-pack" });
    structured("fragment", { "fragment", "fragmentOpt", "fragment_opt" });
    structured("race", { "race" });
    structured("keyQuery", { "keyQuery", "key_query" });
    structured("udpAssociation", { "udpAssociation", "udp_association", "udp-association" });
    // Socket options supply the fragment only if no explicit one was found, first those of the
    // flat options, then those of the nested map.
    if (!out.contains("fragment")) {
        Json fragment = readFragmentOptions(socketOptionMap(map));
        if (fragment.empty() && sub)
            fragment = readFragmentOptions(socketOptionMap(*sub));
        if (!fragment.empty())
            out["fragment"] = std::move(fragment);
    }
    if (auto id = readTemplateId(map))
        out["templateId"] = *id;
    return out;
}

// Assembles the settings, then the stream block in the order security, socket options, umbrine
// block. Parts that end up empty are left out of "ss".
Json umbrineOutbound(const ServerNode& node)
{
    const Json& o = node.options();
    Json settings = Json::object();
    settings["address"] = stdStringFrom(node.server());
    settings["port"] = node.port();
    // The node's uuid serves as the password; without one the key is still written, as an empty
    // text.
    settings["password"] = node.uuid() ? stdStringFrom(*node.uuid()) : std::string();
    if (const Json* sni = jsonEntry(o, "sni"))
        settings["serverName"] = *sni;
    if (auto id = readTemplateId(o))
        settings["templateId"] = *id;
    if (const Json* ticket = jsonEntry(o, "ticket"))
        settings["ticket"] = *ticket;
    // Only an object or array is taken; a profile given as text or number is left out.
    if (const Json* profile = firstPresentIn(&o, { "h2ProfileSpec", "h2_profile_spec", "h2-profile-spec" });
        profile && (profile->is_object() || profile->is_array()))
        settings["h2ProfileSpec"] = *profile;

    Json ss = Json::object();
    ss["n"] = "tcp";
    // A missing security means TLS, and so does a word other than "reality" and "none", since the
    // last branch takes whatever remains.
    const std::string security = optionText(o, "security").value_or("tls");
    if (security == "reality") {
        realityBlock(ss, o, realityInputsFromOptions("umbrine", stdStringFrom(node.name()), o));
    } else if (security == "none") {
        ss["sc"] = "none";
    } else {
        ss["sc"] = "tls";
        appendTlsSettings(ss, tlsInputsFromOptions(o, true));
    }

    // These keys are kept out of "so". The fragment is not lost by this: readUmbrineProfile reads
    // it from the socket options and it goes into the umbrine block.
    Json so = readSocketOptions(o);
    for (const char* key : { "bindAddr", "fragment", "interface", "tcpCongestion", "tcpFastOpen", "tcpKeepAliveInterval" })
        so.erase(key);
    if (!so.empty())
        ss["so"] = std::move(so);

    const Json* sub = umbrineSubMap(o);
    // Starting from the raw nested map keeps keys that readUmbrineProfile does not know. Its
    // values are then written over the copy: a nested "site_profile" of "a" stays and
    // "siteProfile" of "a" is added beside it.
    Json block = sub ? deepCopy(*sub) : Json::object();
    // deepCopy gives a null value if the encoded text does not parse back; the merge below needs
    // an object.
    if (!block.is_object())
        block = Json::object();
    Json profile = readUmbrineProfile(o);
    // The id already stands in the settings, read by the same readTemplateId, so the profile does
    // not add it here again.
    profile.erase("templateId");
    for (auto it = profile.begin(); it != profile.end(); ++it)
        block[it.key()] = it.value();
    if (!block.empty())
        ss["umbrine"] = std::move(block);

    Json out = Json::object();
    out["c"] = "umbrine";
    out["s"] = std::move(settings);
    out["ss"] = std::move(ss);
    return out;
}

std::string base64UrlToHex(std::string_view text)
{
    auto bytes = decodeBase64Url(text);
    if (!bytes)
        throw NodeFormatError(QStringLiteral("vantrel outbound: tls.publicKey base64url decode failed: invalid base64 data"));
    return toHex(*bytes);
}

// Prefers the prepared hex entry and decodes "publicKey" only if that entry is absent, empty or
// not a string. Either way the result must pass the same checks below, and a missing key throws
// because the outbound cannot do without it.
std::string vantrelPublicKeyHex(const Json& tls)
{
    std::string hex;
    const Json* direct = jsonEntry(tls, "_vantrel_public_key_hex");
    if (direct && direct->is_string() && !direct->get_ref<const std::string&>().empty()) {
        hex = asciiLower(direct->get_ref<const std::string&>());
    } else {
        const Json* key = jsonEntry(tls, "publicKey");
        if (!key || !key->is_string() || key->get_ref<const std::string&>().empty()) {
            throw NodeFormatError(QStringLiteral("vantrel outbound: tls.publicKey missing \u2014 middleware must emit either publicKey "
                                                 "(base64url) or _vantrel_public_key_hex (64 lowercase hex)"));
        }
        hex = base64UrlToHex(key->get_ref<const std::string&>());
    }
    // A 32-byte key gives 64 digits. Hex text placed in "publicKey" is decoded as base64url all
    // the same: 64 characters become 48 bytes, hence 96 digits, and are refused here.
    const qsizetype length = utf16Length(hex);
    if (length != 64)
        throw NodeFormatError(QStringLiteral("vantrel outbound: tls.publicKey must be 64 hex chars, got %1").arg(length));
    if (!isHexText(hex))
        throw NodeFormatError(QStringLiteral("vantrel outbound: tls.publicKey must be lowercase hex (0-9, a-f)"));
    return hex;
}

// Unlike the public key, the short id is optional: an absent or empty one gives nullopt, while a
// value of the wrong kind or length throws.
std::optional<std::string> vantrelShortIdHex(const Json& tls)
{
    std::string hex;
    const Json* direct = jsonEntry(tls, "_vantrel_short_id_hex");
    if (direct && direct->is_string() && !direct->get_ref<const std::string&>().empty()) {
        hex = asciiLower(direct->get_ref<const std::string&>());
    } else {
        const Json* shortId = jsonEntry(tls, "shortId");
        if (!shortId)
            return std::nullopt;
        if (!shortId->is_string())
            throw NodeFormatError(
                QStringLiteral("vantrel outbound: tls.shortId must be a string, got %1").arg(qstringFrom(kindName(*shortId))));
        const std::string& text = shortId->get_ref<const std::string&>();
        if (text.empty())
            return std::nullopt;
        // Short hex text is also valid base64url, so this test must come before decoding. "ABcd"
        // is taken as hex and becomes "abcd" instead of the six digits of its three decoded bytes.
        if (text.size() <= 16 && isAnyCaseHex(text))
            return asciiLower(text);
        hex = base64UrlToHex(text);
    }
    // Sixteen digits are 8 bytes. This is an upper limit only; shorter ids pass.
    const qsizetype length = utf16Length(hex);
    if (length > 16)
        throw NodeFormatError(QStringLiteral("vantrel outbound: tls.shortId must be \u2264 16 hex chars, got %1").arg(length));
    if (!isHexText(hex))
        throw NodeFormatError(QStringLiteral("vantrel outbound: tls.shortId must be lowercase hex (0-9, a-f)"));
    return hex;
}

// A missing or empty list means UDP first, then TCP. A given list keeps its order and duplicates,
// and its words are not checked against the known transports.
Json vantrelTransportPref(const Json* value)
{
    if (!value || (value->is_array() && value->empty()))
        return Json::array({ "udp", "tcp" });
    if (!value->is_array())
        throw NodeFormatError(
            QStringLiteral("vantrel outbound: transport_pref must be a JSON array, got %1").arg(qstringFrom(kindName(*value))));
    Json out = Json::array();
    for (const auto& item : *value)
        out.push_back(jsonTextForm(item));
    return out;
}

Json vantrelOutbound(const ServerNode& node)
{
    const Json& o = node.options();
    // Stands in for a missing section so that the lookups below need no null checks. A missing
    // "tls" then ends in the missing-key error of vantrelPublicKeyHex.
    static const Json emptyMap = Json::object();
    const Json* tlsMap = jsonMap(jsonEntry(o, "tls"));
    const Json& tls = tlsMap ? *tlsMap : emptyMap;
    const Json* settingsMap = jsonMap(jsonEntry(o, "vantrel"));
    const Json& vs = settingsMap ? *settingsMap : emptyMap;
    const Json* endpoint = jsonMap(jsonEntry(o, "endpoint"));

    const std::string publicKey = vantrelPublicKeyHex(tls);
    const auto shortId = vantrelShortIdHex(tls);
    Json transportPref = vantrelTransportPref(jsonEntry(vs, "transport_pref"));

    Json e = Json::object();
    std::optional<std::string> ip = endpoint ? jsonString(jsonEntry(*endpoint, "ip")) : std::nullopt;
    // The top-level "ip" is used only when the endpoint yields no text at all; an empty endpoint
    // ip still counts as given, and no ip is written.
    if (!ip)
        ip = jsonString(jsonEntry(o, "ip"));
    const std::string ipText = ip.value_or("");
    if (!ipText.empty())
        e["ip"] = ipText;
    std::optional<std::string> domain = endpoint ? jsonString(jsonEntry(*endpoint, "domain")) : std::nullopt;
    // Without an endpoint domain the node's server takes its place. If that is the same text as
    // the ip, it is left out, so one address is not listed twice.
    const std::string domainText = domain ? *domain : stdStringFrom(node.server());
    if (!domainText.empty() && domainText != ipText)
        e["domain"] = domainText;
    const Json* endpointPort = endpoint ? jsonEntry(*endpoint, "port") : nullptr;
    // Only a JSON integer overrides the node's port; a port written as text falls back to it.
    if (endpointPort && endpointPort->is_number_integer())
        e["port"] = *endpointPort;
    else
        e["port"] = node.port();

    Json t = Json::object();
    if (const Json* sni = jsonEntry(tls, "sni"))
        t["sni"] = *sni;
    for (const char* key : { "alpn_tcp", "alpn_udp" })
        if (const Json* v = jsonEntry(tls, key); v && v->is_array())
            t[key] = *v;
    t["publicKey"] = publicKey;
    if (shortId)
        t["shortId"] = *shortId;
    for (const char* key : { "fingerprint", "spiderX" })
        if (const Json* v = jsonEntry(tls, key))
            t[key] = *v;
    // Values that cannot be read as an integer are left out instead of failing the whole outbound.
    for (const char* key : { "handshakeRace", "poolSize" })
        if (auto v = readLenientInt(jsonEntry(tls, key)))
            t[key] = *v;
    // Copied as it stands, whatever its kind, an explicit null included.
    if (auto it = tls.find("h2InitialWindowSize"); it != tls.end())
        t["h2InitialWindowSize"] = *it;

    Json v = Json::object();
    v["transport_pref"] = std::move(transportPref);
    // The snake_case spelling wins; the other is looked at only if it is absent, not if it is
    // unreadable.
    const Json* tokenVersion = jsonEntry(vs, "token_version");
    if (!tokenVersion)
        tokenVersion = jsonEntry(vs, "tokenVersion");
    if (auto tv = readLenientInt(tokenVersion))
        v["token_version"] = *tv;
    // Only a real boolean counts; "true" as text or 1 as a number leaves the key out.
    if (const Json* zeroRtt = jsonEntry(vs, "0rtt_enabled"); zeroRtt && zeroRtt->is_boolean())
        v["0rtt_enabled"] = *zeroRtt;
    for (const char* key : { "session_path", "key_handle", "master_key_hex" })
        if (const Json* x = jsonEntry(vs, key))
            v[key] = *x;
    if (auto epoch = readLenientInt(jsonEntry(vs, "key_epoch")))
        v["key_epoch"] = *epoch;
    if (const Json* x = jsonEntry(vs, "user_id_hex"))
        v["user_id_hex"] = *x;
    if (auto window = readLenientInt(jsonEntry(vs, "session_resume_window_secs")))
        v["session_resume_window_secs"] = *window;

    Json settings = Json::object();
    settings["endpoint"] = std::move(e);
    settings["tls"] = std::move(t);
    settings["vantrel"] = std::move(v);
    Json out = Json::object();
    out["c"] = "vantrel";
    out["s"] = std::move(settings);
    return out;
}
