#include "app/nodes/outbound_readers.h"

#include "app/nodes/node_errors.h"
#include "app/nodes/node_text.h"
#include "app/runtime/json_readers.h"

#include <cmath>

using namespace nodetext;

std::optional<std::int64_t> readLenientInt(const Json* value)
{
    if (!value || value->is_null())
        return std::nullopt;
    if (value->is_number_integer())
        return value->is_number_unsigned() ? std::int64_t(value->get<std::uint64_t>()) : value->get<std::int64_t>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18)
            return std::nullopt;
        return std::int64_t(std::trunc(d));
    }
    if (value->is_string())
        return parseInt(value->get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<bool> readLenientBoolText(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    const std::string lower = asciiLower(*text);
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on")
        return true;
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off")
        return false;
    return std::nullopt;
}

std::optional<bool> readLenientBool(const Json* value)
{
    return readLenientBoolText(jsonString(value));
}

std::optional<Json> readTextList(const Json* value)
{
    if (!value || value->is_null())
        return std::nullopt;
    Json out = Json::array();
    if (value->is_array()) {
        for (const auto& item : *value) {
            auto t = trimmed(jsonTextForm(item));
            if (!t.empty())
                out.push_back(std::move(t));
        }
    } else {
        for (auto& part : splitTrimmed(jsonTextForm(*value), ','))
            out.push_back(std::move(part));
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

bool isTrueValue(const Json* value)
{
    return value && value->is_boolean() && value->get<bool>();
}

namespace {

const char* const kRaceNames[] = { "handshakeRace", "handshake_race", "handshake-race", "hr" };

const Json* firstPresent(const Json& map, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (const Json* v = jsonEntry(map, name))
            return v;
    return nullptr;
}

const Json* firstMap(const Json& map, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (const Json* v = jsonMap(jsonEntry(map, name)))
            return v;
    return nullptr;
}

std::optional<std::int64_t> raceIn(const Json& map)
{
    for (const char* name : kRaceNames)
        if (const Json* v = jsonEntry(map, name))
            return readLenientInt(v);
    return std::nullopt;
}

} // namespace

std::optional<std::int64_t> readHandshakeRace(const Json& options)
{
    if (auto direct = raceIn(options))
        return direct;
    for (const char* holder : { "realitySettings", "reality-opts", "realityOpts", "tlsSettings", "tls-settings", "tls-opts", "tlsOpts" }) {
        if (const Json* m = jsonMap(jsonEntry(options, holder)))
            if (auto v = raceIn(*m))
                return v;
    }
    return std::nullopt;
}

const Json* socketOptionMap(const Json& options)
{
    if (const Json* m = firstMap(options, { "sockopt", "sockOpt", "so" }))
        return m;
    if (const Json* stream = firstMap(options, { "streamSettings", "ss", "_tarnwell_streamSettings" }))
        return firstMap(*stream, { "sockopt", "sockOpt", "so" });
    return nullptr;
}

Json readFragmentOptions(const Json* map)
{
    Json out = Json::object();
    if (!map)
        return out;
    const Json* f = firstMap(*map, { "fragment", "fragmentOpt", "fragment_opt" });
    struct Field {
        const char* key;
        std::initializer_list<const char*> flat;
    };
    const Field fields[] = {
        { "packets", { "fragmentPackets", "fragment_packets", "fragment-packets" } },
        { "length", { "fragmentLength", "fragment_length", "fragment-length" } },
        { "interval", { "fragmentInterval", "fragment_interval", "fragment-interval" } },
    };
    for (const auto& field : fields) {
        const Json* v = f ? jsonEntry(*f, field.key) : nullptr;
        if (!v)
            v = firstPresent(*map, field.flat);
        auto text = jsonString(v);
        if (text && !text->empty())
            out[field.key] = *text;
    }
    return out;
}

Json readSocketOptions(const Json& options)
{
    const Json* sock = socketOptionMap(options);
    auto lookup = [&](std::initializer_list<const char*> names) -> const Json* {
        if (sock)
            if (const Json* v = firstPresent(*sock, names))
                return v;
        return firstPresent(options, names);
    };
    Json out = Json::object();
    if (auto v = readLenientInt(lookup({ "mark" })))
        out["mark"] = *v;
    if (auto v = readLenientBool(lookup({ "tcpFastOpen", "tcp_fast_open" })))
        out["tcpFastOpen"] = *v;
    if (auto v = readLenientInt(lookup({ "tcpKeepAliveInterval", "tcp_keep_alive_interval" })))
        out["tcpKeepAliveInterval"] = *v;
    if (auto v = readLenientBool(lookup({ "tcpNoDelay", "tcp_no_delay" })))
        out["tcpNoDelay"] = *v;
    auto text = [&](const char* key, std::initializer_list<const char*> names) {
        auto v = jsonString(lookup(names));
        if (v && !v->empty())
            out[key] = *v;
    };
    text("tcpCongestion", { "tcpCongestion", "tcp_congestion" });
    text("interface", { "interface" });
    text("bindAddr", { "bindAddr", "bind_addr" });
    Json fragment = readFragmentOptions(sock);
    if (fragment.empty())
        fragment = readFragmentOptions(&options);
    if (!fragment.empty())
        out["fragment"] = std::move(fragment);
    return out;
}

std::optional<std::string> optionText(const Json& options, const char* key)
{
    const Json* v = jsonEntry(options, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        throw NodeTypeError(QStringLiteral("option \"%1\" must be a text, got %2").arg(QLatin1String(key), qstringFrom(kindName(*v))));
    return v->get_ref<const std::string&>();
}

std::optional<std::int64_t> optionInt(const Json& options, const char* key)
{
    const Json* v = jsonEntry(options, key);
    if (!v)
        return std::nullopt;
    if (!v->is_number_integer())
        throw NodeTypeError(QStringLiteral("option \"%1\" must be an integer, got %2").arg(QLatin1String(key), qstringFrom(kindName(*v))));
    return v->is_number_unsigned() ? std::int64_t(v->get<std::uint64_t>()) : v->get<std::int64_t>();
}

std::optional<Json> tlsSettingsBlock(const TlsBlockInputs& in)
{
    Json ts = Json::object();
    if (in.serverName)
        ts["sn"] = *in.serverName;
    if (in.allowInsecure)
        ts["ais"] = true;
    if (in.alpn)
        ts["al"] = *in.alpn;
    if (in.fingerprint)
        ts["fp"] = *in.fingerprint;
    if (in.handshakeRace)
        ts["handshakeRace"] = *in.handshakeRace;
    if (ts.empty())
        return std::nullopt;
    return ts;
}

void realityBlock(Json& ss, const Json& options, const RealityInputs& in)
{
    const Json* pbk = jsonEntry(options, "pbk");
    if (!pbk || !pbk->is_string() || isBlank(pbk->get_ref<const std::string&>())) {
        throw NodeFormatError(QStringLiteral("reality outbound: pbk missing for %1 node \"%2\" - REALITY requires a non-empty public key")
                                  .arg(QLatin1String(in.label), qstringFrom(in.nodeName)));
    }
    ss["sc"] = "reality";
    Json rs = Json::object();
    if (in.serverName && !in.serverName->empty())
        rs["sn"] = *in.serverName;
    if (in.fingerprint)
        rs["fp"] = *in.fingerprint;
    rs["pk"] = *pbk;
    if (const Json* sid = jsonEntry(options, "sid"))
        rs["si"] = *sid;
    if (const Json* spx = jsonEntry(options, "spx"))
        rs["sx"] = *spx;
    if (in.handshakeRace)
        rs["handshakeRace"] = *in.handshakeRace;
    rs["ais"] = in.allowInsecure;
    rs["sh"] = false;
    if (in.alpn)
        rs["al"] = *in.alpn;
    ss["rs"] = std::move(rs);
}

bool allowInsecureOf(const Json& options)
{
    return isTrueValue(jsonEntry(options, "allowInsecure")) || isTrueValue(jsonEntry(options, "skip-cert-verify"));
}

bool appendTransportBlock(Json& ss, const std::string& network, const Json& options)
{
    const bool known = network == "ws" || network == "grpc" || network == "h2" || network == "xhttp" || network == "splithttp";
    if (!known)
        return false;
    std::optional<std::string> host, path;
    if (network != "grpc") {
        host = optionText(options, "host");
        path = optionText(options, "path");
    }
    if (network == "ws") {
        Json ws = Json::object();
        ws["pa"] = (path && !path->empty()) ? *path : std::string("/");
        if (host && !host->empty())
            ws["host"] = *host;
        ss["ws"] = std::move(ws);
        return true;
    }
    if (network == "grpc") {
        auto serviceName = optionText(options, "serviceName");
        Json gr = Json::object();
        if (serviceName && !serviceName->empty())
            gr["svn"] = *serviceName;
        if (const Json* mm = jsonEntry(options, "multiMode"))
            gr["mm"] = isTrueValue(mm);
        ss["gr"] = std::move(gr);
        return true;
    }
    if (network == "h2") {
        Json ht = Json::object();
        if (path && !path->empty())
            ht["pa"] = *path;
        if (host && !host->empty()) {
            Json hosts = Json::array();
            for (auto& h : splitTrimmed(*host, ','))
                hosts.push_back(std::move(h));
            ht["host"] = std::move(hosts);
        }
        ss["ht"] = std::move(ht);
        return true;
    }
    if (network == "xhttp" || network == "splithttp") {
        auto mode = optionText(options, "mode");
        Json x = Json::object();
        x["path"] = (path && !path->empty()) ? *path : std::string("/");
        if (host && !host->empty())
            x["host"] = *host;
        if (const Json* headers = jsonMap(jsonEntry(options, "headers")); headers && !headers->empty())
            x["headers"] = *headers;
        if (mode && !mode->empty())
            x["mode"] = *mode;
        ss["xhttpSettings"] = std::move(x);
        return true;
    }
    return false;
}

RealityInputs realityInputsFromOptions(const char* label, const std::string& nodeName, const Json& options)
{
    RealityInputs in;
    in.label = label;
    in.nodeName = nodeName;
    in.serverName = optionText(options, "sni");
    optionText(options, "fp"); // a fingerprint here must be a text
    in.fingerprint = jsonEntry(options, "fp");
    in.alpn = readTextList(jsonEntry(options, "alpn"));
    in.handshakeRace = readHandshakeRace(options);
    in.allowInsecure = allowInsecureOf(options);
    return in;
}

void appendTlsSettings(Json& streamSettings, const TlsBlockInputs& in)
{
    if (auto ts = tlsSettingsBlock(in))
        streamSettings["ts"] = std::move(*ts);
}

TlsBlockInputs tlsInputsFromOptions(const Json& options, bool readsInsecureFlag)
{
    TlsBlockInputs in;
    in.handshakeRace = readHandshakeRace(options);
    in.serverName = optionText(options, "sni");
    if (readsInsecureFlag)
        in.allowInsecure = allowInsecureOf(options);
    in.alpn = readTextList(jsonEntry(options, "alpn"));
    in.fingerprint = optionText(options, "fp");
    return in;
}
