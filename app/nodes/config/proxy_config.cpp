/*
 * Builds the core's JSON configuration from one set of inputs and returns it as compact text.
 * build runs assemble in a worker; assemble fills the document section by section and finishes
 * with checkOutboundTags, which throws when the routing names an outbound that is not in the
 * document. Log lines, deferred calls and lane codes produced on the way are not acted on in the
 * worker: they collect in a CoreRoutingEffects and are replayed once the worker's result is ready,
 * before the caller's future is settled.
 */
#include "app/nodes/config/proxy_config.h"

#include "app/log/secure_logger.h"
#include "app/nodes/core_outbounds.h"
#include "app/nodes/node_errors.h"
#include "app/routing/section/core_routing.h"
#include "app/runtime/clock.h"
#include "app/runtime/worker.h"

#include <QSet>

#include <algorithm>
#include <vector>

// Replaceable time source in microseconds. build reads it once per call and hands the value on, so
// assemble itself never asks for the time.
std::function<qint64()> ProxyConfig::clock = [] { return Clock::instance().wallNowMicros(); };

namespace {

Json textArray(const QStringList& items)
{
    Json list = Json::array();
    for (const QString& item : items)
        list.push_back(item.toStdString());
    return list;
}

QString bracketedList(const std::vector<std::string>& tags)
{
    QStringList parts;
    for (const std::string& tag : tags)
        parts.push_back(QString::fromStdString(tag));
    return QStringLiteral("[") + parts.join(QStringLiteral(", ")) + QStringLiteral("]");
}

// Returns a pointer into the object, valid only while that object lives unchanged. A missing key,
// a value of another type and an empty string all give nullptr, so callers handle them as one
// case. The is_string test must precede get_ref, which throws on a type mismatch.
const std::string* nonEmptyText(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return nullptr;
    return &it->get_ref<const std::string&>();
}

// The account's h2 profiles or ClientHello object, wrapped with the build time when it lacks the
// key that marks the wrapped form. Anything that is not a JSON object is left out.
std::optional<Json> wrappedAccountObject(const std::optional<QString>& text, const char* markerKey, const char* innerKey, qint64 version)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    std::optional<Json> value = parseJson(text->toUtf8());
    if (!value || !value->is_object())
        return std::nullopt;
    // An object that has the marker passes unchanged and keeps its own version. Otherwise, with
    // the inner key "profiles" and version 1700000000, {"a":1} becomes
    // {"version":1700000000,"profiles":{"a":1}}.
    if (value->contains(markerKey))
        return value;
    return Json { { "version", version }, { innerKey, std::move(*value) } };
}

} // namespace

const QString& ProxyConfig::domesticResolver()
{
    static const QString address = QStringLiteral("223.5.5.5");
    return address;
}

const QStringList& ProxyConfig::overseasResolvers()
{
    static const QStringList addresses { QStringLiteral("8.8.8.8"), QStringLiteral("1.1.1.1") };
    return addresses;
}

const QStringList& ProxyConfig::domesticDnsDomains()
{
    static const QStringList domains = QStringList { QStringLiteral("geosite:cn"), QStringLiteral("geosite:apple-cn"),
        QStringLiteral("geosite:google-cn"), QStringLiteral("geosite:tld-cn") }
        + domesticVideoDomains();
    return domains;
}

// The same domain list is tied to two entries, the domestic resolver first and "system" second.
// The plain "system" entry for intranet DNS has no domains and goes ahead of both.
Json ProxyConfig::domesticDnsServers(bool allowIntranetDns)
{
    Json servers = Json::array();
    if (allowIntranetDns)
        servers.push_back("system");
    const Json domains = textArray(domesticDnsDomains());
    servers.push_back(Json { { "a", domesticResolver().toStdString() }, { "p", 53 }, { "dm", domains }, { "skipFallback", false } });
    servers.push_back(Json { { "a", "system" }, { "dm", domains }, { "skipFallback", false } });
    return servers;
}

Json ProxyConfig::dns(
    bool allowIntranetDns, const QStringList& apiDnsServers, RouteMode routeMode, const std::optional<AirportRuleSnapshot>& airportRules)
{
    Json servers = Json::array();
    auto appendAll = [&servers](const QStringList& items) {
        for (const QString& item : items)
            servers.push_back(item.toStdString());
    };
    // Falling back to the built-in resolvers keeps this list non-empty, which the front() call
    // below depends on.
    const QStringList& upstream = apiDnsServers.isEmpty() ? overseasResolvers() : apiDnsServers;
    if (routeMode == RouteMode::rule) {
        for (const Json& server : domesticDnsServers(allowIntranetDns))
            servers.push_back(server);
        if (airportRules && airportRules->hasAnyRules())
            appendAll(upstream);
        else
            servers.push_back(upstream.front().toStdString()); // one upstream server only
    } else {
        if (allowIntranetDns)
            servers.push_back("system");
        appendAll(upstream);
    }
    servers.push_back("localhost");
    return Json { { "sv", std::move(servers) } };
}

Json ProxyConfig::inbounds(
    bool socksEnabled, int httpPort, const std::optional<LanInboundOverride>& lanInbound, bool mixedInboundSupported, int socksPort)
{
    // Checked before anything is built, because a LAN override makes both inbounds listen on all
    // interfaces. Only empty strings are rejected here.
    if (lanInbound && (lanInbound->user.isEmpty() || lanInbound->pass.isEmpty()))
        throw NodeStateError(
            QStringLiteral("LAN proxy exposure requires non-empty user + pass. Generate or enter credentials in Settings → LAN Proxy."));
    const std::string listen = lanInbound ? "0.0.0.0" : "127.0.0.1";
    const Json sniffing { { "e", true }, { "dov", Json { "http", "tls" } } };

    Json socksSettings = Json::object();
    Json httpSettings = Json::object();
    socksSettings["au"] = lanInbound ? "password" : "noauth";
    socksSettings["u"] = !lanInbound;
    if (lanInbound) {
        const Json accounts
            = Json::array({ Json { { "user", lanInbound->user.toStdString() }, { "pass", lanInbound->pass.toStdString() } } });
        // Both inbounds get the same single account. Without a LAN override the HTTP settings stay
        // an empty object.
        socksSettings["accounts"] = accounts;
        socksSettings["noauth_loopback"] = true;
        httpSettings["accounts"] = accounts;
        httpSettings["noauth_loopback"] = true;
    }

    Json list = Json::array();
    // The SOCKS entry is optional, while the HTTP one is added in every case. Mixed support
    // changes only "c"; "t" stays "b1" either way.
    if (socksEnabled)
        list.push_back(Json { { "t", "b1" }, { "p", socksPort }, { "l", listen }, { "c", mixedInboundSupported ? "mixed" : "b1" },
            { "s", std::move(socksSettings) }, { "sf", sniffing } });
    list.push_back(
        Json { { "t", "b2" }, { "p", httpPort }, { "l", listen }, { "c", "b2" }, { "s", std::move(httpSettings) }, { "sf", sniffing } });
    return list;
}

Json ProxyConfig::policy()
{
    return Json { { "ls", Json { { "0", Json { { "hs", 4 }, { "ci", 300 }, { "uo", 5 }, { "dlo", 5 }, { "bs", 64 } } } } },
        { "sy", Json { { "su", false }, { "sd", false } } } };
}

// Custom servers replace the airport list entirely; the two are not merged. If both are empty the
// result is empty, and dns then uses its built-in resolvers.
QStringList ProxyConfig::apiDnsServers(const QStringList& customDnsServers, const QStringList& airportDnsList)
{
    return customDnsServers.isEmpty() ? airportDnsList : customDnsServers;
}

// Checks three kinds of reference: each rule's "ot", the routing's own fallbackTag, and each
// rule's fallbackTag, which uses full names instead of compact tags. A document whose outbounds or
// routing are missing or of the wrong type is passed over without an error.
void ProxyConfig::checkOutboundTags(const Json& document)
{
    auto outbounds = document.find("O");
    auto routing = document.find("R");
    if (outbounds == document.end() || !outbounds->is_array() || routing == document.end() || !routing->is_object())
        return;

    std::vector<std::string> installed; // in the order found
    for (const Json& outbound : *outbounds) {
        if (!outbound.is_object())
            continue;
        // An outbound is known by its "t", or by its "c" when "t" is missing or empty. Routing may
        // then refer to it by that value.
        const std::string* tag = nonEmptyText(outbound, "t");
        if (!tag)
            tag = nonEmptyText(outbound, "c");
        if (tag && std::find(installed.begin(), installed.end(), *tag) == installed.end())
            installed.push_back(*tag);
    }
    // The sorted copy serves only the error messages. Lookups search the list in the order found.
    std::vector<std::string> sorted = installed;
    std::sort(sorted.begin(), sorted.end());
    auto isInstalled
        = [&installed](const std::string& tag) { return std::find(installed.begin(), installed.end(), tag) != installed.end(); };

    auto rules = routing->find("rl");
    const bool haveRules = rules != routing->end() && rules->is_array();
    if (haveRules) {
        // The index also counts entries that are skipped, so the number in the message is the
        // rule's real position in "rl".
        for (size_t i = 0; i < rules->size(); ++i) {
            const Json& rule = (*rules)[i];
            if (!rule.is_object())
                continue;
            const std::string* tag = nonEmptyText(rule, "ot");
            if (!tag || isInstalled(*tag))
                continue;
            const QString name = QString::fromStdString(*tag);
            throw NodeStateError(QStringLiteral("[ProxyConfig] routing.rules[") + QString::number(i) + QStringLiteral("].outboundTag=\"")
                + name
                + QStringLiteral("\" references an outbound that is NOT registered in outbounds[]. Known tags: ")
                // cjk-ok: the core's own error text, quoted
                + bracketedList(sorted) + QStringLiteral(". This would surface in Kiln v2.10.3- as \"未找到出站处理器: ") + name
                + QStringLiteral("\" on every dispatched request, or in v2.10.4+ as zyn_begin returning -1 with the same diagnostic — "
                                 "fail fast at config-build time instead. Caller likely changed either CT.proxy / CT.direct / "
                                 "CT.block or the outbound tag naming convention without updating the matching side."));
        }
    }

    if (const std::string* fallback = nonEmptyText(*routing, "fallbackTag"); fallback && !isInstalled(*fallback))
        throw NodeStateError(QStringLiteral("[ProxyConfig] routing.fallbackTag=\"") + QString::fromStdString(*fallback)
            + QStringLiteral("\" references an outbound that is NOT registered in outbounds[]. Known tags: ") + bracketedList(sorted)
            + QStringLiteral(". fallbackTag is the \"no rule matched, route here\" outbound — drift here means every fall-through "
                             "dispatch fails. Mirrors the v2.10.4 Kiln check."));

    // Returns only now because a routing object without a rule array can still carry a
    // fallbackTag, which had to be checked first.
    if (!haveRules)
        return;
    std::vector<std::string> installedFull;
    // Rule-level fallbacks are compared with the long names. With "p0" installed, a rule's
    // fallbackTag "proxy" is accepted and "p0" is refused; tags outside these three keep their
    // spelling.
    for (const std::string& tag : installed)
        installedFull.push_back(tag == "p0" ? "proxy" : tag == "d0" ? "direct" : tag == "x0" ? "block" : tag);
    for (size_t i = 0; i < rules->size(); ++i) {
        const Json& rule = (*rules)[i];
        if (!rule.is_object())
            continue;
        auto fallback = rule.find("fallbackTag");
        if (fallback == rule.end())
            continue;
        // Stricter than the routing-level check: once the key is present, an empty string, null or
        // number is an error too, not a sign that no fallback is set.
        const bool usable = fallback->is_string() && !fallback->get_ref<const std::string&>().empty()
            && std::find(installedFull.begin(), installedFull.end(), fallback->get_ref<const std::string&>()) != installedFull.end();
        if (usable)
            continue;
        // A value that is not a string is shown as its JSON text, such as null or 5.
        const QString value = fallback->is_string() ? QString::fromStdString(fallback->get_ref<const std::string&>())
                                                    : QString::fromStdString(compactJsonStd(*fallback));
        throw NodeStateError(QStringLiteral("[ProxyConfig] routing.rules[") + QString::number(i) + QStringLiteral("].fallbackTag=\"")
            + value + QStringLiteral("\" references an outbound that is NOT registered in outbounds[]. Known installed tags: ")
            + bracketedList(installedFull) + QStringLiteral(". fallbackTag is decoded by Core without compact-tag mapping."));
    }
}

// Throws NodeStateError on inconsistent inputs or unknown tags. What was added to effects before a
// throw stays there, so the caller can still replay it.
Json ProxyConfig::assemble(const ProxyConfigInputs& inputs, const QStringList& apiDnsServers, qint64 nowMicros,
    const CoreRoutingHooks& hooks, CoreRoutingEffects& effects)
{
    if (inputs.laneSplit && inputs.chainExit) {
        // Recorded before the throw so that the lane code reaches the recorder although no
        // document is produced.
        effects.laneCodes.push_back({ QStringLiteral("builder_inputs_inconsistent"), Json() });
        throw NodeStateError(QStringLiteral("lane split cannot be combined with a chained exit outbound"));
    }
    Json document = Json::object();
    document["L"] = Json { { "lv", "warning" } };
    document["D"] = dns(inputs.allowIntranetDns, apiDnsServers, inputs.routeMode, inputs.airportRules);
    document["I"] = inbounds(inputs.socksEnabled, inputs.httpPort, inputs.lanInbound, inputs.mixedInboundSupported, inputs.socksPort);
    std::optional<ServerNode> laneNode;
    if (inputs.laneSplit)
        laneNode = inputs.laneSplit->node;
    // Codes reported while the outbounds are built join the same list as the one above, with an
    // empty Json as details.
    document["O"] = buildCoreOutbounds(inputs.node, inputs.chainExit, laneNode, [&effects](const QString& code) {
        effects.laneCodes.push_back({ code, Json() });
    });
    // Filled by position, so the values must follow the field order of CoreRoutingInputs. The
    // first two are both flags, and swapping them would still compile.
    CoreRoutingInputs routing { inputs.chainExit.has_value(), inputs.blockAds, inputs.laneSplit, inputs.routeMode, inputs.routingCapability,
        inputs.airportRules, inputs.userRuleSubscriptions };
    document["R"] = buildCoreRouting(routing, hooks, effects).toJson();
    document["P"] = policy();
    if (inputs.connectionSessionId && !inputs.connectionSessionId->isEmpty())
        document["observability"] = Json { { "connection_session_id", inputs.connectionSessionId->toStdString() } };

    // Microseconds to whole seconds, rounded down: 1700000000123456 becomes 1700000000.
    const qint64 version = nowMicros / 1000 / 1000;
    if (auto profiles = wrappedAccountObject(inputs.h2ProfilesText, "version", "profiles", version))
        document["h2_profiles"] = std::move(*profiles);
    // Here "specs" is both marker and inner key, so an object that already has "specs" is taken as
    // it is, with no version added.
    if (auto helloProfiles = wrappedAccountObject(inputs.tlsClientHelloSpecsText, "specs", "specs", version))
        document["tls_clienthello_specs"] = std::move(*helloProfiles);

    // Must come after the outbounds and routing are set, since it compares the two. A throw here
    // means no document is returned.
    checkOutboundTags(document);
    return document;
}

namespace {

// Carries the effects next to either the text or the error, so a failed build still delivers what
// it gathered. The error is null on success.
struct BuildOutcome {
    QString text;
    CoreRoutingEffects effects;
    std::exception_ptr error;
};

// Runs log lines first, then the deferred calls, then the lane codes. An empty recorder skips only
// the lane codes.
void replayEffects(const CoreRoutingEffects& effects, const LaneEventRecorder& recordLaneEvent)
{
    for (const QString& line : effects.logLines)
        appLog(line);
    for (const auto& call : effects.mainThreadCalls)
        call();
    if (recordLaneEvent)
        for (const auto& [code, details] : effects.laneCodes)
            recordLaneEvent(code, details);
}

} // namespace

Future<QString> ProxyConfig::build(
    ProxyConfigInputs inputs, QStringList apiDnsServers, CoreRoutingHooks hooks, LaneEventRecorder recordLaneEvent)
{
    // Read before the worker starts, so a replaced clock is not called from another thread.
    const qint64 now = clock();
    // The lambda owns its inputs, DNS list and hooks, because build returns while the worker may
    // still be running. The recorder is kept out of it.
    Future<BuildOutcome> outcome = runInWorker([inputs = std::move(inputs), apiDnsServers, hooks, now] {
        BuildOutcome result;
        try {
            result.text = compactJsonText(assemble(inputs, apiDnsServers, now, hooks, result.effects));
        } catch (...) {
            // Keeping the exception as data, rather than letting it leave the worker, is what
            // preserves the effects gathered before the throw.
            result.error = std::current_exception();
        }
        return result;
    });
    Completer<QString> done;
    outcome.onReady([outcome, done, recordLaneEvent]() mutable {
        // Two kinds of failure: an error of the worker's future itself has no outcome to replay
        // and is passed straight on, while an exception from assemble sits in result.error and is
        // reported after the replay.
        if (outcome.hasError()) {
            done.fail(outcome.error());
            return;
        }
        const BuildOutcome& result = outcome.result();
        // Comes before fail or complete, so the effects have been carried out by the time the
        // caller's future is settled.
        replayEffects(result.effects, recordLaneEvent);
        if (result.error)
            done.fail(result.error);
        else
            done.complete(result.text);
    });
    return done.future();
}
