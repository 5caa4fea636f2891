/*
 * Adds HTTP routes that steer the development service: open and expire sessions, set or clear
 * faults on origins, and read the idempotency journal. install registers lambdas that return JSON
 * or throw, and handle turns each into a server handler that parses the body and maps errors to
 * status 400. The routes keep a pointer to this object, so it has to outlive the server's use of
 * them.
 */
#include "devservice/api_client_control.h"

#include "devservice/exchange.h"

namespace devservice {

namespace {

httplib::Server::Handler handle(std::function<Json(const Json& body)> fn)
{
    return [fn](const httplib::Request& req, httplib::Response& res) {
        // An empty body counts as {}, which lets the GET routes and a POST without arguments pass
        // the same object check.
        Json body = req.body.empty() ? Json::object() : parseBoundedJson(req.body);
        if (body.is_discarded() || !body.is_object())
            return sendJson(res, Json { { "error", "body is not a JSON object" } }, 400);
        try {
            // at() on an absent key, get() on a wrong type and the routes' own invalid_argument
            // all throw, and all end as a 400 with the message.
            sendJson(res, fn(body));
        } catch (const std::exception& e) {
            sendJson(res, Json { { "error", e.what() } }, 400);
        }
    };
}

} // namespace

void ApiClientControl::install(httplib::Server& server)
{
    // {"device_id": id, "lifetime_seconds": n}: a session key and a session of the demo account.
    server.Post("/control/sessions", handle([this](const Json& body) {
        std::string deviceId = body.at("device_id").get<std::string>();
        if (!isTrimmedToken(deviceId, 64))
            throw std::invalid_argument("device_id must be a token of at most 64 bytes");
        return sessions_.open(deviceId, body.value("account_owner", accountId_), body.value("lifetime_seconds", int64_t { 0 }));
    }));
    server.Get("/control/sessions", handle([this](const Json&) { return sessions_.toJson(); }));
    // {"session_token": token}, or {} for every session.
    server.Post("/control/sessions/expire", handle([this](const Json& body) {
        return Json { { "changed", sessions_.expire(body.value("session_token", "")) } };
    }));

    server.Get("/control/origins", handle([this](const Json&) {
        Json list = Json::array();
        for (const auto& o : origins_)
            list.push_back({ { "name", o.name }, { "url", o.url } });
        Json out = faults_.toJson();
        out["origins"] = list;
        return out;
    }));
    // {"origin": name, "status": n, "delay_ms": n, "close": bool, "count": n}
    server.Post("/control/origins/fault", handle([this](const Json& body) {
        std::string origin = body.at("origin").get<std::string>();
        bool known = false;
        // The name is checked before the fault is parsed or stored, so a misspelled origin is
        // refused and leaves faults_ untouched.
        for (const auto& o : origins_)
            known = known || o.name == origin;
        if (!known)
            throw std::invalid_argument("unknown origin " + origin);
        std::string error;
        auto fault = OriginFault::fromJson(body, error);
        if (!fault)
            throw std::invalid_argument(error);
        faults_.set(origin, *fault);
        return faults_.toJson();
    }));
    server.Delete("/control/origins/fault", handle([this](const Json&) {
        faults_.clear();
        return faults_.toJson();
    }));

    // The idempotency journal: one row per operation id the service has seen.
    server.Get("/control/operations", handle([this](const Json&) {
        // The lock is held until the rows are copied, which keeps the map still while it is
        // walked.
        std::lock_guard lock(state_.mutex());
        Json rows = Json::array();
        for (const auto& [slot, reply] : state_.idempotent) {
            // inner need not be an object, so "c" is looked up only when it is one and shows as
            // null otherwise.
            rows.push_back({ { "slot", slot }, { "fingerprint", reply.fingerprint }, { "in_progress", reply.inProgress },
                { "code", reply.inner.is_object() ? reply.inner.value("c", Json()) : Json() } });
        }
        return rows;
    }));
}

} // namespace devservice
