#pragma once

#include "app/platform/network_interfaces.h"

// The interfaces' IPv4 addresses a test sets.
class FakeNetworkInterfaces final : public NetworkInterfaces {
public:
    QStringList addresses;
    QStringList ipv4Addresses() override { return addresses; }
};
