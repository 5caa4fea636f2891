#pragma once

// The machine's network interfaces as a connection summary needs them.
//
// Threads: main thread.

#include <QStringList>

class NetworkInterfaces {
public:
    virtual ~NetworkInterfaces() = default;

    // The IPv4 address of every interface, loopback and link-local ones left out, in the
    // platform's order (duplicates possible).
    virtual QStringList ipv4Addresses() = 0;

    static NetworkInterfaces& system();
};
