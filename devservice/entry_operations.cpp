#include "devservice/entry_operations.h"
#include "devservice/operation_helpers.h"

#include "devservice/exchange.h"

namespace devservice {

namespace {

Json defaultPolicy()
{
    return Json { { "backoff_ms", Json::array({ 30000, 60000, 300000, 900000 }) }, { "failback_successes", 3 }, { "dwell_ms", 60000 } };
}

} // namespace

EntryOperations::EntryOperations(ServiceState& state, int originPort, std::vector<int> entryPorts)
    : state_(state)
    , probePolicy_(defaultPolicy())
    , pools_(Json::object())
    , hosts_(Json::object())
    , network_(Json { { "policy_enabled", false }, { "source_region", "mainland_cn" }, { "observation", "fresh" } })
{
    Json addresses = Json::array();
    int priority = 20;
    for (size_t i = 0; i < entryPorts.size(); ++i) {
        addresses.push_back(Json { { "addr", "127.0.0.1" }, { "port", entryPorts[i] }, { "priority", priority } });
        priority = priority > 10 ? 10 : priority / 2;
    }
    if (!addresses.empty()) {
        pools_["pool-ss"] = addresses;
        hosts_["127.0.0.1:" + std::to_string(originPort)] = "pool-ss";
    }
    std::lock_guard lock(mutex_);
    publishVersion();
}

void EntryOperations::publishVersion()
{
    version_ = "entry-v" + std::to_string(revision_);
    state_.setEntryPoolVersion(version_);
}

Json EntryOperations::networkSection(const Json& params) const
{
    if (network_.is_null())
        return Json();
    Json section = network_;
    section["protocol"] = "entry-network@1";
    const Json context = params.value("network_context", Json::object());
    if (context.is_object() && context.contains("request_id"))
        section["request_id"] = context["request_id"];
    // Through the client's own tunnel the service sees the tunnel's exit, not the network.
    if (context.is_object() && context.value("tunnel_active", false) && !section.contains("reason"))
        section["reason"] = "own_tunnel";
    return section;
}

OperationResult EntryOperations::pool(OperationContext& ctx)
{
    std::lock_guard lock(mutex_);
    requests_.push_back(Json { { "operation", ctx.operation }, { "params", ctx.params } });
    Json data = Json::object();
    data["version"] = version_;
    data["probe"] = probePolicy_;
    data["reprobe"] = reprobe_;
    const bool unchanged = ctx.params.value("known_version", std::string()) == version_;
    data["unchanged"] = unchanged;
    data["pools"] = unchanged ? Json::object() : pools_;
    data["hosts"] = unchanged ? Json::object() : hosts_;
    data["ext"] = Json { { "truncated", false } };
    if (!lanes_.is_null())
        data["ext"]["lanes"] = lanes_;
    if (Json network = networkSection(ctx.params); !network.is_null())
        data["ext"]["network"] = network;
    if (data.dump().size() > kReplyLimit)
        return OperationResult { 4130, "entry pool reply too large", Json() };
    return OperationResult { 0, "ok", data };
}

OperationResult EntryOperations::page(OperationContext& ctx)
{
    std::lock_guard lock(mutex_);
    requests_.push_back(Json { { "operation", ctx.operation }, { "params", ctx.params } });
    const Json& p = ctx.params;
    if (!p.contains("cursor") || !p["cursor"].is_number_integer())
        return OperationResult { 4001, "cursor required", Json() };
    const int64_t cursor = p["cursor"].get<int64_t>();
    std::vector<std::string> ids;
    for (const auto& [id, unused] : pools_.items())
        ids.push_back(id);
    const size_t first = static_cast<size_t>(cursor) * poolsPerPage_;
    if (cursor < 0 || (first >= ids.size() && !(ids.empty() && cursor == 0)))
        return OperationResult { 4001, "unknown cursor", Json() };
    const size_t last = std::min(ids.size(), first + poolsPerPage_);
    const bool more = last < ids.size();

    // A page's version: the set's version and the page's place, so a page stays unchanged
    // across a new set only when its own contents are the same.
    Json pools = Json::object();
    Json hosts = Json::object();
    for (size_t i = first; i < last; ++i) {
        pools[ids[i]] = pools_[ids[i]];
        for (const auto& [host, poolId] : hosts_.items())
            if (poolId == ids[i])
                hosts[host] = poolId;
    }
    const std::string pageVersion = version_ + "/" + std::to_string(cursor);
    const bool unchanged = p.value("known_version", std::string()) == pageVersion;
    Json header = Json { { "protocol", "entry-pool-pages@1" }, { "cursor", cursor }, { "snapshot_version", version_ },
        { "truncated", false }, { "next_cursor", more ? Json(cursor + 1) : Json(nullptr) } };
    if (pageFault_ == "cursor")
        header["next_cursor"] = cursor;
    else if (pageFault_ == "version" && cursor > 0)
        header["snapshot_version"] = version_ + "-changed";
    Json data = Json::object();
    data["version"] = pageVersion;
    data["unchanged"] = unchanged;
    data["probe"] = probePolicy_;
    data["reprobe"] = reprobe_;
    data["pools"] = unchanged ? Json::object() : pools;
    data["hosts"] = unchanged ? Json::object() : hosts;
    data["ext"] = Json::object();
    if (pageFault_ != "missing_header")
        data["ext"]["page"] = header;
    if (!lanes_.is_null())
        data["ext"]["lanes"] = lanes_;
    if (Json network = networkSection(p); !network.is_null())
        data["ext"]["network"] = network;
    if (pageFault_ == "oversize")
        data["ext"]["padding"] = std::string(kReplyLimit, 'x');
    // The reply cap of the client holds here too: a bigger page is refused.
    if (data.dump().size() > kReplyLimit && pageFault_ != "oversize")
        return OperationResult { 4130, "entry pool page too large", Json() };
    return OperationResult { 0, "ok", data };
}

OperationResult EntryOperations::probe(OperationContext& ctx)
{
    const Json& p = ctx.params;
    if (!p.contains("samples") || !p["samples"].is_array())
        return OperationResult { 4001, "samples required", Json() };
    std::lock_guard lock(mutex_);
    for (const Json& sample : p["samples"])
        probeReports_.push_back(sample);
    return OperationResult { 0, "ok", Json { { "accepted", p["samples"].size() }, { "pool_version", version_ } } };
}

void EntryOperations::install(OperationRegistry& registry, const SessionRegistry& sessions)
{
    registry.add("entry.pool",
        Operation { { kQuery }, true, sessions.guarded([this](OperationContext& ctx, const DevSession&) { return pool(ctx); }) });
    registry.add("entry.pool.page",
        Operation { { kQuery }, true, sessions.guarded([this](OperationContext& ctx, const DevSession&) { return page(ctx); }) });
    registry.add("entry.probe",
        Operation { { kQuery }, true, sessions.guarded([this](OperationContext& ctx, const DevSession&) { return probe(ctx); }) });
}

void EntryOperations::installControl(httplib::Server& control)
{
    // Body: any of "pools", "hosts", "probe", "reprobe", "pools_per_page", "page_fault",
    // "network" (an object, or null for no section), "lanes" (the lanes document, or null for
    // none). A change of the set or its lanes bumps its version.
    control.Post("/control/entry-pool", [this](const httplib::Request& req, httplib::Response& res) {
        Json body = parseBoundedJson(req.body.empty() ? std::string("{}") : req.body);
        if (!body.is_object())
            return sendJson(res, Json { { "error", "body is not a JSON object" } }, 400);
        std::lock_guard lock(mutex_);
        bool changed = false;
        if (body.contains("pools") && body["pools"].is_object()) {
            pools_ = body["pools"];
            changed = true;
        }
        if (body.contains("hosts") && body["hosts"].is_object()) {
            hosts_ = body["hosts"];
            changed = true;
        }
        if (body.contains("probe")) {
            probePolicy_ = body["probe"];
            changed = true;
        }
        if (body.contains("reprobe") && body["reprobe"].is_boolean())
            reprobe_ = body["reprobe"].get<bool>();
        if (body.contains("pools_per_page") && body["pools_per_page"].is_number_unsigned())
            poolsPerPage_ = std::max<size_t>(1, body["pools_per_page"].get<size_t>());
        if (body.contains("page_fault") && body["page_fault"].is_string())
            pageFault_ = body["page_fault"].get<std::string>();
        if (body.contains("network"))
            network_ = body["network"];
        if (body.contains("lanes")) {
            lanes_ = body["lanes"];
            changed = true;
        }
        if (changed) {
            ++revision_;
            publishVersion();
        }
        sendJson(res, Json { { "version", version_ }, { "pools", pools_ }, { "hosts", hosts_ }, { "probe", probePolicy_ } });
    });
    control.Get("/control/entry-pool", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        sendJson(res, Json { { "version", version_ }, { "pools", pools_ }, { "hosts", hosts_ }, { "probe", probePolicy_ } });
    });
    control.Get("/control/entry-probes", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        sendJson(res, Json { { "reports", probeReports_ }, { "requests", requests_ } });
    });
    control.Delete("/control/entry-probes", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        probeReports_.clear();
        requests_.clear();
        sendJson(res, Json { { "cleared", true } });
    });
}

} // namespace devservice
