#include "devservice/crash_operations.h"

#include "devservice/exchange.h"
#include "devservice/wire_format.h"

namespace devservice {

namespace {

constexpr const char* kCrash = "/api/v3/client/crash-report";

Json acknowledgement(const std::string& acceptance, const Json& crashId)
{
    if (acceptance == "reject")
        return Json { { "crash_id", crashId }, { "acknowledged", true }, { "retryable", false }, { "accepted", 0 }, { "rejected", 1 },
            { "permanently_rejected", true } };
    if (acceptance == "retryable")
        return Json { { "crash_id", crashId }, { "acknowledged", false }, { "retryable", true }, { "accepted", 0 }, { "rejected", 0 },
            { "permanently_rejected", false } };
    return Json { { "crash_id", crashId }, { "acknowledged", true }, { "retryable", false }, { "accepted", 1 }, { "rejected", 0 },
        { "permanently_rejected", false } };
}

} // namespace

CrashOperations::CrashOperations(const SessionRegistry& sessions)
    : sessions_(sessions)
{
}

OperationResult CrashOperations::report(const OperationContext& ctx)
{
    const Json& p = ctx.params;
    if (!p.contains("crash_id") || !p["crash_id"].is_string() || p["crash_id"].get<std::string>().empty())
        return OperationResult { 4001, "crash_id required", Json() };
    std::lock_guard lock(mutex_);
    Json answer = acknowledgement(acceptance_, p["crash_id"]);
    reports_.push_back(Json { { "params", p }, { "device_id", ctx.deviceId }, { "answer", answer } });
    return OperationResult { 0, "ok", answer };
}

void CrashOperations::registerOperations(OperationRegistry& registry)
{
    registry.add("client.crash.report",
        Operation { { kCrash }, true, sessions_.guarded([this](OperationContext& ctx, const DevSession&) { return report(ctx); }) });
}

void CrashOperations::installControl(httplib::Server& control)
{
    control.Get("/control/crash-reports", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        sendJson(res, Json { { "acceptance", acceptance_ }, { "reports", reports_ } });
    });
    control.Post("/control/crash-reports", [this](const httplib::Request& req, httplib::Response& res) {
        Json body = parseBoundedJson(req.body.empty() ? std::string("{}") : req.body);
        const Json* acceptance = body.is_object() && body.contains("acceptance") ? &body["acceptance"] : nullptr;
        if (!acceptance || !acceptance->is_string() || (*acceptance != "accept" && *acceptance != "reject" && *acceptance != "retryable"))
            return sendJson(res, Json { { "error", "acceptance must be \"accept\", \"reject\" or \"retryable\"" } }, 400);
        std::lock_guard lock(mutex_);
        acceptance_ = acceptance->get<std::string>();
        sendJson(res, Json { { "ok", true }, { "acceptance", acceptance_ } });
    });
    control.Delete("/control/crash-reports", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        reports_.clear();
        acceptance_ = "accept";
        sendJson(res, Json { { "ok", true } });
    });
}

} // namespace devservice
