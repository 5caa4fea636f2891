#include "devservice/mirel_operations.h"
#include "devservice/operation_helpers.h"

#include "devservice/exchange.h"

namespace devservice {

namespace {

// A sample as the client builds it: a relay id, the success flag, the loss and the selection,
// with a round-trip time only when one was measured.
bool wellFormedSample(const Json& s)
{
    if (!s.is_object() || !s.value("relay_id", Json()).is_string() || s["relay_id"].get_ref<const std::string&>().empty())
        return false;
    if (!s.value("success", Json()).is_boolean() || !s.value("selected", Json()).is_boolean())
        return false;
    const Json loss = s.value("loss_ppm", Json());
    if (!loss.is_number_integer() || loss.get<int64_t>() < 0 || loss.get<int64_t>() > 1000000)
        return false;
    return !s.contains("rtt_ms") || (s["rtt_ms"].is_number_integer() && s["rtt_ms"].get<int64_t>() >= 0);
}

} // namespace

MirelOperations::MirelOperations(const DemoData& demo)
{
    Json relays = Json::array();
    relays.push_back(Json { { "relay_id", demo.shadowsocks().id }, { "address", "127.0.0.1" }, { "port", demo.shadowsocks().port } });
    relays.push_back(Json { { "relay_id", demo.trojan().id }, { "address", "127.0.0.1" }, { "port", demo.trojan().port } });
    config_ = Json { { "relays", relays }, { "probe_timeout_ms", 1000 } };
}

OperationResult MirelOperations::report(OperationContext& ctx)
{
    const Json& p = ctx.params;
    if (!p.contains("samples") || !p["samples"].is_array() || p["samples"].empty())
        return OperationResult { 4001, "samples required", Json() };
    for (const Json& sample : p["samples"])
        if (!wellFormedSample(sample))
            return OperationResult { 4001, "malformed sample", Json() };
    std::lock_guard lock(mutex_);
    requests_.push_back(p);
    for (const Json& sample : p["samples"])
        samples_.push_back(sample);
    return OperationResult { 0, "ok", Json { { "accepted", p["samples"].size() } } };
}

void MirelOperations::install(OperationRegistry& registry, const SessionRegistry& sessions)
{
    registry.add("mirel.entry_probe_report",
        Operation { { kQuery }, true, sessions.guarded([this](OperationContext& ctx, const DevSession&) { return report(ctx); }) });
    if (const Operation* sub = registry.find("user.sub")) {
        Operation wrapped = *sub;
        wrapped.handler = [this, inner = sub->handler](OperationContext& ctx) {
            OperationResult r = inner(ctx);
            std::lock_guard lock(mutex_);
            if (r.code == 0 && r.data.is_object() && !config_.is_null())
                r.data["mirel"] = config_;
            return r;
        };
        registry.add("user.sub", std::move(wrapped));
    }
}

void MirelOperations::installControl(httplib::Server& control)
{
    control.Get("/control/mirel", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        sendJson(res, Json { { "config", config_ }, { "reports", samples_ }, { "requests", requests_ } });
    });
    control.Post("/control/mirel", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = req.body.empty() ? Json::object() : parseBoundedJson(req.body);
        if (!body.is_object() || !body.contains("config"))
            return sendJson(res, Json { { "error", "body needs \"config\"" } }, 400);
        const Json& config = body["config"];
        if (!config.is_null() && !config.is_object() && !config.is_string())
            return sendJson(res, Json { { "error", "config is an object, a text or null" } }, 400);
        std::lock_guard lock(mutex_);
        config_ = config;
        sendJson(res, Json { { "config", config_ } });
    });
    control.Delete("/control/mirel", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        samples_.clear();
        requests_.clear();
        sendJson(res, Json { { "ok", true } });
    });
}

} // namespace devservice
