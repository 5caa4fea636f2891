#include "devservice/debug_access_operations.h"
#include "devservice/operation_helpers.h"

#include "devservice/exchange.h"
#include "devservice/wire_format.h"

namespace devservice {

namespace {

} // namespace

OperationResult DebugAccessOperations::verify(const OperationContext& ctx)
{
    const Json& p = ctx.params;
    if (!p.contains("code") || !p["code"].is_string() || p["code"].get<std::string>().size() != 6)
        return OperationResult { 4001, "Invalid parameters: code is required", Json() };
    const std::string code = p["code"].get<std::string>();
    std::lock_guard lock(mutex_);
    const bool valid = code == code_;
    if (!valid && remainingTries_ > 0)
        --remainingTries_;
    checks_.push_back(Json { { "code", code }, { "device_id", ctx.deviceId }, { "valid", valid } });
    Json answer { { "valid", valid }, { "expires_in", valid ? expiresIn_ : 0 }, { "remaining_tries", remainingTries_ } };
    // "<expiry unix seconds>.<hex>.<hex>"; the two hex parts are opaque to the client.
    if (valid)
        answer["debug_token"] = std::to_string(ctx.state.now() + expiresIn_) + ".5eed" + std::to_string(checks_.size()) + ".d06";
    return OperationResult { 0, "ok", answer };
}

void DebugAccessOperations::registerOperations(OperationRegistry& registry)
{
    registry.add("airport.2fa_verify", Operation { { kPreAuth }, false, [this](OperationContext& ctx) { return verify(ctx); } });
}

void DebugAccessOperations::installControl(httplib::Server& control)
{
    control.Get("/control/debug-access", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        sendJson(res, Json { { "code", code_ }, { "expires_in", expiresIn_ }, { "checks", checks_ } });
    });
    control.Post("/control/debug-access", [this](const httplib::Request& req, httplib::Response& res) {
        Json body = parseBoundedJson(req.body.empty() ? std::string("{}") : req.body);
        if (!body.is_object())
            return sendJson(res, Json { { "error", "body must be an object" } }, 400);
        if (body.contains("code") && (!body["code"].is_string() || body["code"].get<std::string>().size() != 6))
            return sendJson(res, Json { { "error", "code must be a text of 6 characters" } }, 400);
        if (body.contains("expires_in") && !body["expires_in"].is_number_integer())
            return sendJson(res, Json { { "error", "expires_in must be an integer" } }, 400);
        std::lock_guard lock(mutex_);
        if (body.contains("code"))
            code_ = body["code"].get<std::string>();
        if (body.contains("expires_in"))
            expiresIn_ = body["expires_in"].get<long long>();
        sendJson(res, Json { { "ok", true }, { "code", code_ }, { "expires_in", expiresIn_ } });
    });
    control.Delete("/control/debug-access", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        code_ = kDefaultCode;
        expiresIn_ = 3600;
        remainingTries_ = 5;
        checks_.clear();
        sendJson(res, Json { { "ok", true } });
    });
}

} // namespace devservice
