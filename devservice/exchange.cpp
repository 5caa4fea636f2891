#include "devservice/exchange.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

namespace devservice {

Json loggable(const Json& parsed, const std::string& text)
{
    if (text.size() > kLoggedBodyLimit)
        return Json { { "truncated", true }, { "size", text.size() }, { "text", text.substr(0, kLoggedBodyLimit) } };
    return parsed.is_discarded() ? Json(text) : parsed;
}

void sendJson(httplib::Response& res, const Json& body, int status)
{
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json; charset=utf-8");
}

void sendCode(Exchange& ex, int code, const std::string& message)
{
    ex.log["outer_code"] = code;
    sendJson(ex.res, Json { { "code", code }, { "message", message } });
}

void sendFaultReply(httplib::Response& res, const FaultRule& rule)
{
    int status = rule.status != 0 ? rule.status : 200;
    if (rule.body) {
        res.status = status;
        res.set_content(*rule.body, rule.contentType.empty() ? "application/json; charset=utf-8" : rule.contentType);
        return;
    }
    sendJson(res, Json { { "code", status }, { "message", rule.message } }, status);
}

void dropConnection(const httplib::Request& req)
{
    if (req.ssl) {
        int fd = SSL_get_fd(req.ssl);
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }
}

void runExchange(ServiceState& state, const std::string& route, const httplib::Request& req, httplib::Response& res,
    const std::function<void(Exchange&)>& handler)
{
    // Only the chat's picture upload may be larger than the body limit (its server reads up to
    // its own, larger limit); every other route refuses such a body before any work.
    if (req.body.size() > kMaxRequestBody && route != "/api/v3/client/cs/image") {
        res.status = 413;
        return;
    }
    Exchange ex { req, res, std::nullopt };
    Json headers = Json::object();
    for (const auto& [k, v] : req.headers)
        headers[k] = v;
    ex.log["time"] = state.now();
    ex.log["method"] = req.method;
    ex.log["route"] = route;
    ex.log["target"] = req.target;
    ex.log["headers"] = headers;
    ex.log["body"] = req.body.size() <= kLoggedBodyLimit ? req.body : req.body.substr(0, kLoggedBodyLimit);
    ex.log["decrypted"] = nullptr;

    std::optional<FaultRule> rule;
    {
        std::lock_guard lock(state.mutex());
        rule = state.takeFault(route, "");
    }
    if (rule && rule->delayMs > 0)
        state.interruptibleDelay(rule->delayMs);
    bool handled = false;
    if (rule && (rule->status != 0 || rule->body)) {
        sendFaultReply(res, *rule);
        handled = true;
    } else if (rule && rule->malformed && !rule->dropAfterCommit) {
        res.status = 200;
        res.set_content("{\"code\":0,\"encrypted_data\":", "application/json");
        handled = true;
    } else if (rule && rule->outerCode != 0) {
        sendCode(ex, rule->outerCode, rule->message);
        handled = true;
    }
    if (rule)
        ex.log["fault"] = rule->toJson();
    if (!handled) {
        ex.fault = rule;
        try {
            handler(ex);
        } catch (const std::exception& e) {
            // Whatever went wrong, the client gets the service's answer, never a hang.
            sendJson(res, Json { { "code", 5001 }, { "message", std::string("internal error: ") + e.what() } }, 500);
        }
        if (rule && rule->dropAfterCommit)
            ex.drop = true;
    }
    ex.log["status"] = res.status;
    ex.log["dropped"] = ex.drop;
    {
        std::lock_guard lock(state.mutex());
        state.log(std::move(ex.log));
    }
    if (ex.drop)
        dropConnection(req);
}

} // namespace devservice
