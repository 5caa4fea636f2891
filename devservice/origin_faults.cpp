#include "devservice/origin_faults.h"

#include "devservice/exchange.h"

namespace devservice {

std::optional<OriginFault> OriginFault::fromJson(const Json& j, std::string& error)
{
    OriginFault f;
    try {
        f.status = j.value("status", 0);
        f.delayMs = j.value("delay_ms", int64_t { 0 });
        f.close = j.value("close", false);
        f.remaining = j.value("count", -1);
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
    if ((f.status != 0 && (f.status < 100 || f.status > 599)) || f.delayMs < 0 || f.delayMs > 120000 || f.remaining == 0
        || f.remaining < -1) {
        error = "status must be 100..599, delay_ms 0..120000 and count -1 or at least 1";
        return std::nullopt;
    }
    return f;
}

Json OriginFault::toJson() const
{
    return Json { { "status", status }, { "delay_ms", delayMs }, { "close", close }, { "count", remaining } };
}

void OriginFaults::set(const std::string& origin, OriginFault fault)
{
    std::lock_guard lock(mutex_);
    faults_[origin] = fault;
}

void OriginFaults::clear()
{
    std::lock_guard lock(mutex_);
    faults_.clear();
}

void OriginFaults::install(httplib::Server& server, const std::string& origin, httplib::Server::HandlerWithResponse first)
{
    {
        std::lock_guard lock(mutex_);
        requests_.emplace(origin, 0);
    }
    server.set_pre_routing_handler([this, origin, first](const httplib::Request& req, httplib::Response& res) {
        if (first && first(req, res) == httplib::Server::HandlerResponse::Handled)
            return httplib::Server::HandlerResponse::Handled;
        return apply(origin, req, res);
    });
}

httplib::Server::HandlerResponse OriginFaults::apply(const std::string& origin, const httplib::Request& req, httplib::Response& res)
{
    std::optional<OriginFault> fault;
    {
        std::lock_guard lock(mutex_);
        ++requests_[origin];
        auto it = faults_.find(origin);
        if (it != faults_.end()) {
            fault = it->second;
            if (it->second.remaining > 0 && --it->second.remaining == 0)
                faults_.erase(it);
        }
    }
    if (!fault)
        return httplib::Server::HandlerResponse::Unhandled;
    if (fault->delayMs > 0)
        state_.interruptibleDelay(fault->delayMs);
    if (fault->close) {
        dropConnection(req);
        res.status = 500;
        return httplib::Server::HandlerResponse::Handled;
    }
    if (fault->status != 0) {
        sendJson(res, Json { { "code", fault->status }, { "message", "origin fault" } }, fault->status);
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

Json OriginFaults::toJson() const
{
    std::lock_guard lock(mutex_);
    Json faults = Json::object();
    for (const auto& [o, f] : faults_)
        faults[o] = f.toJson();
    Json requests = Json::object();
    for (const auto& [o, n] : requests_)
        requests[o] = n;
    return Json { { "faults", faults }, { "requests", requests } };
}

} // namespace devservice
