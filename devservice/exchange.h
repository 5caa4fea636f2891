#pragma once

// One request as the servers handle it: the route-level fault, the log entry being built,
// and whether the reply is to be dropped after the work is done.

#include <optional>
#include <string>

#include <httplib.h>

#include "devservice/service_state.h"

namespace devservice {

inline constexpr size_t kMaxRequestBody = 1 << 20;
inline constexpr size_t kLoggedBodyLimit = 65536;

struct Exchange {
    const httplib::Request& req;
    httplib::Response& res;
    std::optional<FaultRule> fault; // route-level rule that reaches the handler
    Json log = Json::object();
    bool drop = false;
};

// A body as the request log keeps it: parsed when small, else its first 64 KiB as text.
Json loggable(const Json& parsed, const std::string& text);

void sendJson(httplib::Response& res, const Json& body, int status = 200);
// The outer answer {"code", "message"} of the service, at status 200.
void sendCode(Exchange& ex, int code, const std::string& message);
// A fault's injected reply: its body verbatim, or {"code", "message"}, at its status (or 200).
void sendFaultReply(httplib::Response& res, const FaultRule& rule);
// Closes the TLS connection's socket so that no reply reaches the client.
void dropConnection(const httplib::Request& req);

// Runs a handler under the route's fault rule and logs the exchange.
void runExchange(ServiceState& state, const std::string& route, const httplib::Request& req, httplib::Response& res,
    const std::function<void(Exchange&)>& handler);

} // namespace devservice
