#pragma once

#include "core_config.h"
#include "shadowsocks_stream.h"
#include "stream.h"
#include "tls_stream.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace zyn {

// One configured outbound: opens a stream to a target through itself.
class Outbound {
public:
    virtual ~Outbound() = default;
    const std::string& tag() const { return tag_; }
    const std::string& kind() const { return kind_; }
    virtual bool blocks() const { return false; }
    // Opens a stream to host:port through this outbound within the budget (blocking: called on
    // a dial worker or the caller's thread).
    virtual StreamPtr open(const std::string& host, uint16_t port, const DialBudget& budget, std::string& error) = 0;
    // The node this outbound dials first, for probes without a target ("" for direct and block).
    virtual std::string serverHost() const { return {}; }
    virtual uint16_t serverPort() const { return 0; }
    // Connects to the server only, with the protocol's own handshake where it has one.
    virtual bool handshakeOnly(const DialBudget& budget, std::string& error);

    void setVia(Outbound* via) { via_ = via; }

protected:
    Outbound(std::string tag, std::string kind)
        : tag_(std::move(tag))
        , kind_(std::move(kind))
    {
    }
    StreamPtr dialServer(const std::string& host, uint16_t port, const DialBudget& budget, std::string& error);

    std::string tag_;
    std::string kind_;
    Outbound* via_ = nullptr;
};

// Builds an outbound from its compact description. On failure returns nullptr with a message
// naming the kind and tag, and the zyn_begin code.
std::unique_ptr<Outbound> makeOutbound(const OutboundConfig& config, std::string& error, int& code);

} // namespace zyn
