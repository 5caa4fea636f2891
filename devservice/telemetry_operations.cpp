#include "devservice/telemetry_operations.h"

#include "devservice/exchange.h"
#include "devservice/wire_format.h"

namespace devservice {

namespace {

constexpr const char* kTelemetry = "/api/v3/client/telemetry";

Json answer(bool acknowledged, bool retryable, size_t accepted, size_t rejected)
{
    return Json { { "acknowledged", acknowledged }, { "retryable", retryable }, { "accepted", accepted }, { "rejected", rejected },
        { "permanently_rejected", rejected > 0 } };
}

std::string idOf(const Json& event)
{
    for (const char* key : { "event_id", "flow_id" })
        if (event.is_object() && event.contains(key) && event[key].is_string())
            return event[key].get<std::string>();
    return {};
}

} // namespace

TelemetryOperations::TelemetryOperations(ServiceState& state)
    : state_(state)
{
}

OperationResult TelemetryOperations::ingest(OperationContext& ctx)
{
    const Json& p = ctx.params;
    if (!p.contains("payload_id") || !p["payload_id"].is_string() || p["payload_id"].get<std::string>().empty() || !p.contains("events")
        || !p["events"].is_array())
        return OperationResult { 4001, "payload_id and events required", Json() };
    const Json& events = p["events"];
    std::lock_guard lock(mutex_);
    Json data;
    if (mode_ == "retryable") {
        data = answer(false, true, 0, 0);
    } else if (mode_ == "reject") {
        size_t rejected = 0;
        for (const Json& e : events)
            rejected += rejectIds_.empty() || rejectIds_.count(idOf(e)) ? 1 : 0;
        data = answer(true, false, events.size() - rejected, rejected);
    } else {
        data = answer(true, false, events.size(), 0);
    }
    data["payload_id"] = p["payload_id"];
    data["batch_seq"] = p.value("batch_seq", 0);
    batches_.push_back(Json { { "operation", ctx.operation }, { "device_id", ctx.deviceId }, { "params", p }, { "answer", data } });
    if (remaining_ > 0 && --remaining_ == 0) {
        mode_ = "accept";
        rejectIds_.clear();
        remaining_ = -1;
    }
    return OperationResult { 0, "ok", data };
}

void TelemetryOperations::install(OperationRegistry& registry, const SessionRegistry& sessions)
{
    registry.add("client.telemetry.ingest",
        Operation { { kTelemetry }, true, sessions.guarded([this](OperationContext& ctx, const DevSession&) { return ingest(ctx); }) });
    registry.add("client.telemetry.preauth", Operation { { kTelemetry }, false, [this](OperationContext& ctx) { return ingest(ctx); } });
}

void TelemetryOperations::installControl(httplib::Server& control)
{
    control.Post("/control/telemetry", [this](const httplib::Request& req, httplib::Response& res) {
        Json body = parseBoundedJson(req.body.empty() ? std::string("{}") : req.body);
        if (!body.is_object())
            return sendJson(res, Json { { "error", "body is not a JSON object" } }, 400);
        const std::string mode = body.value("mode", std::string("accept"));
        if (mode != "accept" && mode != "reject" && mode != "retryable" && mode != "drop_after_commit")
            return sendJson(res, Json { { "error", "unknown mode " + mode } }, 400);
        const int remaining = body.value("remaining", -1);
        std::set<std::string> ids;
        if (body.contains("reject_ids") && body["reject_ids"].is_array())
            for (const Json& id : body["reject_ids"])
                if (id.is_string())
                    ids.insert(id.get<std::string>());
        if (mode == "drop_after_commit") {
            // The operations still run and are recorded; the route drops their replies.
            std::lock_guard lock(state_.mutex());
            for (const char* op : { "client.telemetry.ingest", "client.telemetry.preauth" }) {
                FaultRule rule;
                rule.operation = op;
                rule.dropAfterCommit = true;
                rule.remaining = remaining;
                state_.addFault(rule);
            }
        }
        std::lock_guard lock(mutex_);
        mode_ = mode == "drop_after_commit" ? "accept" : mode;
        rejectIds_ = std::move(ids);
        remaining_ = mode == "drop_after_commit" ? -1 : remaining;
        sendJson(res, Json { { "mode", mode_ } });
    });
    control.Get("/control/telemetry", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        sendJson(res, Json { { "mode", mode_ }, { "batches", batches_ } });
    });
    control.Delete("/control/telemetry", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        mode_ = "accept";
        rejectIds_.clear();
        remaining_ = -1;
        batches_ = Json::array();
        sendJson(res, Json { { "ok", true } });
    });
}

} // namespace devservice
