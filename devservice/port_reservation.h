#pragma once

// A loopback port for a demo node that another program (ss-server, trojan) serves. The port is
// bound here, to port 0, with SO_REUSEPORT and without listening, and held for devservice's
// lifetime: the number written to the node's configuration is the one the kernel gave, nobody
// else can take it meanwhile, and the node program binds it beside this socket ("reuse_port"
// in its configuration). A socket that does not listen is never handed connections.

#include <cstdint>

namespace devservice {

class PortReservation {
public:
    PortReservation(); // throws std::runtime_error when no port can be bound
    ~PortReservation();
    PortReservation(const PortReservation&) = delete;
    PortReservation& operator=(const PortReservation&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace devservice
