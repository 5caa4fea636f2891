#include "devcore/groups/swap/outbound_swapper.h"

#include <algorithm>
#include <set>

#include "devcore/groups/host/engine_host.h"

namespace devcore {

namespace {

// The address an outbound dials: its first "sv" or "vn" entry's "a", else its settings' "a".
std::string serverOf(const Json& outbound)
{
    const Json settings = outbound.value("s", Json());
    if (!settings.is_object())
        return std::string();
    for (const char* list : { "sv", "vn" }) {
        const Json servers = settings.value(list, Json());
        if (servers.is_array() && !servers.empty() && servers[0].is_object() && servers[0].value("a", Json()).is_string())
            return servers[0]["a"].get<std::string>();
    }
    const Json own = settings.value("a", Json());
    return own.is_string() ? own.get<std::string>() : std::string();
}

} // namespace

OutboundSwapper::OutboundSwapper(HostFn host, TunBypassFn tunBypass)
    : host_(std::move(host))
    , tunBypass_(std::move(tunBypass))
{
}

std::string OutboundSwapper::installedTag(const std::string& tag)
{
    if (tag == "p0")
        return "proxy";
    if (tag == "d0")
        return "direct";
    if (tag == "x0")
        return "block";
    return tag;
}

int64_t OutboundSwapper::swapOutbounds(std::string_view text, std::string& error)
{
    Json request = parseJsonText(text);
    auto refuse = [&](const std::string& code) {
        error = "swap_outbounds:" + code;
        return int64_t(-1);
    };
    if (!request.is_object() || request.value("schema_version", Json()) != 1)
        return refuse("invalid_request");
    const Json outbounds = request.value("outbounds", Json());
    const Json terminate = request.value("terminate_displaced", Json());
    if (!outbounds.is_array() || outbounds.empty() || outbounds.size() > 4 || !terminate.is_boolean())
        return refuse("invalid_request");
    if (request.contains("connection_session_id") && !request["connection_session_id"].is_string())
        return refuse("invalid_request");
    for (auto& [key, value] : request.items()) {
        (void)value;
        if (key != "schema_version" && key != "outbounds" && key != "terminate_displaced" && key != "connection_session_id")
            return refuse("invalid_request");
    }
    EngineHost* host = host_ ? host_() : nullptr;
    if (!host || !host->running())
        return refuse("not_running");
    const std::optional<std::vector<std::string>> bypass = tunBypass_ ? tunBypass_() : std::nullopt;
    std::vector<OutboundReplacement> replacements;
    std::set<std::string> seen;
    for (const auto& outbound : outbounds) {
        const Json tag = outbound.is_object() ? outbound.value("t", Json()) : Json();
        if (!tag.is_string() || tag.get_ref<const std::string&>().empty() || outbound.contains("connection_session_id"))
            return refuse("invalid_outbound");
        std::string installed = installedTag(tag);
        if (!seen.insert(installed).second)
            return refuse("duplicate_tag:" + installed);
        if (!host->hasOutbound(installed))
            return refuse("unknown_tag:" + installed);
        const std::string server = serverOf(outbound);
        if (bypass && !server.empty() && std::find(bypass->begin(), bypass->end(), server) == bypass->end())
            return refuse("tun_bypass_missing:" + server);
        Json copy = outbound;
        if (request.contains("connection_session_id"))
            copy["connection_session_id"] = request["connection_session_id"];
        replacements.push_back({ installed, copy });
    }
    std::string code;
    int64_t closed = host->replaceOutbounds(replacements, terminate.get<bool>(), code);
    if (closed < 0)
        return refuse(code.empty() ? "engine_refused" : code);
    return closed;
}

int32_t OutboundSwapper::swapOutbound(std::string_view text, std::string& error)
{
    Json outbound = parseJsonText(text);
    const Json tag = outbound.is_object() ? outbound.value("t", Json()) : Json();
    if (!tag.is_string() || tag.get_ref<const std::string&>().empty()) {
        error = "swap_outbound:invalid_outbound";
        return -1;
    }
    const Json session = outbound.value("connection_session_id", Json());
    if (!session.is_string() || session.get_ref<const std::string&>().empty()) {
        error = "swap_outbound:missing_connection_session_id";
        return -1;
    }
    EngineHost* host = host_ ? host_() : nullptr;
    if (!host || !host->running()) {
        error = "swap_outbound:not_running";
        return -1;
    }
    std::string installed = installedTag(tag);
    if (!host->hasOutbound(installed)) {
        error = "swap_outbound:unknown_tag:" + installed;
        return -1;
    }
    std::string code;
    // Flows already open keep their outbound; only new connections take the new one.
    if (host->replaceOutbounds({ { installed, outbound } }, false, code) < 0) {
        error = "swap_outbound:" + (code.empty() ? std::string("engine_refused") : code);
        return -1;
    }
    return 0;
}

int32_t OutboundSwapper::reloadRouting(std::string_view text, std::string& error)
{
    Json payload = parseJsonText(text);
    if (!payload.is_object() || !payload.contains("R") || !payload["R"].is_object()) {
        error = "reload_routing:payload_without_routing_section";
        return -1;
    }
    EngineHost* host = host_ ? host_() : nullptr;
    if (!host || !host->running()) {
        error = "reload_routing:not_running";
        return -1;
    }
    std::string reason;
    if (!host->applyRouting(payload["R"], reason)) {
        error = "reload_routing:" + (reason.empty() ? std::string("rejected") : reason);
        return -1;
    }
    return 0;
}

} // namespace devcore
