#include "devservice/middleware_origins.h"

#include <chrono>
#include <stdexcept>

namespace devservice {

MiddlewareOrigins::MiddlewareOrigins(int count, const TlsIdentity& tls, std::function<void(httplib::Server&)> configure)
    : configure_(std::move(configure))
{
    for (int i = 0; i < count; ++i) {
        auto server = std::make_unique<httplib::SSLServer>(tls.serverCert(), tls.serverKey());
        if (!server->is_valid())
            throw std::runtime_error("TLS server setup failed for a middleware origin");
        servers_.push_back(std::move(server));
    }
}

MiddlewareOrigins::~MiddlewareOrigins()
{
    stop();
}

void MiddlewareOrigins::bind(ApiRoutes& routes, OriginFaults& faults, httplib::Server::HandlerWithResponse first)
{
    for (size_t i = 0; i < servers_.size(); ++i) {
        httplib::Server& s = *servers_[i];
        configure_(s);
        int port = s.bind_to_any_port("127.0.0.1");
        if (port <= 0)
            throw std::runtime_error("cannot bind a middleware origin port");
        ports_.push_back(port);
        routes.install(s);
        faults.install(s, name(i), first);
    }
}

void MiddlewareOrigins::start()
{
    for (auto& server : servers_) {
        httplib::SSLServer* s = server.get();
        threads_.emplace_back([s] { s->listen_after_bind(); });
    }
    // stop() only reaches a server whose loop runs.
    for (auto& server : servers_)
        while (!server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void MiddlewareOrigins::stop()
{
    for (auto& server : servers_)
        server->stop();
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
    threads_.clear();
}

std::vector<std::string> MiddlewareOrigins::origins() const
{
    std::vector<std::string> out;
    for (int p : ports_)
        out.push_back("https://127.0.0.1:" + std::to_string(p));
    return out;
}

} // namespace devservice
