#pragma once

// Faults of one listening origin as a whole ("api", "middleware-1", ...): answer every
// request with a status, hold it for a while, or close the connection without a word.
// Checked before routing, so they hit every route of that origin. Also counts requests per
// origin, so tests can see where a client went.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <httplib.h>

#include "devservice/service_state.h"

namespace devservice {

struct OriginFault {
    int status = 0; // 0: no answer of its own
    int64_t delayMs = 0;
    bool close = false; // drop the connection instead of answering
    int remaining = -1; // -1: until cleared

    static std::optional<OriginFault> fromJson(const Json& j, std::string& error);
    Json toJson() const;
};

class OriginFaults {
public:
    explicit OriginFaults(ServiceState& state)
        : state_(state)
    {
    }

    void set(const std::string& origin, OriginFault fault);
    void clear();

    // Installs the check in front of the server's routes, after first (the server's own
    // pre-routing check, which installing would otherwise replace).
    void install(httplib::Server& server, const std::string& origin, httplib::Server::HandlerWithResponse first = {});

    Json toJson() const; // {"faults": {origin: rule}, "requests": {origin: count}}

private:
    httplib::Server::HandlerResponse apply(const std::string& origin, const httplib::Request& req, httplib::Response& res);

    ServiceState& state_;
    mutable std::mutex mutex_;
    std::map<std::string, OriginFault> faults_;
    std::map<std::string, int64_t> requests_;
};

} // namespace devservice
