#pragma once

// Further HTTPS origins of the same service on their own loopback ports, as the operator's
// middleware would be: every API route, the same state and keys, and origin faults of their
// own ("middleware-1", "middleware-2", ...), so that a client's failover meets real listeners.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "devservice/api_routes.h"
#include "devservice/origin_faults.h"
#include "devservice/tls_identity.h"

namespace devservice {

class MiddlewareOrigins {
public:
    // configure applies the API port's limits to each server.
    MiddlewareOrigins(int count, const TlsIdentity& tls, std::function<void(httplib::Server&)> configure);
    ~MiddlewareOrigins();

    // Binds each origin to a free loopback port and installs the routes.
    // first: the API port's own pre-routing check, run before the origin's faults.
    void bind(ApiRoutes& routes, OriginFaults& faults, httplib::Server::HandlerWithResponse first = {});
    void start();
    void stop();

    const std::vector<int>& ports() const { return ports_; }
    // "https://127.0.0.1:<port>" for each origin, in order.
    std::vector<std::string> origins() const;
    static std::string name(size_t index) { return "middleware-" + std::to_string(index + 1); }

private:
    std::vector<std::unique_ptr<httplib::SSLServer>> servers_;
    std::vector<std::thread> threads_;
    std::vector<int> ports_;
    std::function<void(httplib::Server&)> configure_;
};

} // namespace devservice
