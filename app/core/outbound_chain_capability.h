#pragma once

// The "outbound_chain" block of the core's capabilities, and whether a node of the user's
// own may serve as the chain exit with it.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

struct OutboundChainCapability {
    QString schemaVersion;
    bool supported = false;
    QString configField;
    qint64 maxHops = 0;
    bool tcp = false;
    bool udp = false;
    bool failClosed = false;

    bool operator==(const OutboundChainCapability&) const = default;

    static OutboundChainCapability parse(const std::optional<Json>& capabilities);

    // Schema "1.0", supported, "proxySettings.tag", at least two hops, TCP and not UDP:
    // then exactly failClosed. A chain that also carries UDP is not used.
    bool chainingUsable() const;
};
