#pragma once

// The core's outbound list built from compact descriptions: tags, domain strategy, default
// socket options, chained exits and the public lane; plus the node predicates and the
// rewrite that makes a node dial a pre-resolved address.

#include "app/nodes/server_node.h"

#include <functional>
#include <optional>

// Records an entry-lane code (the entry pool's lane counters); may be empty.
using LaneCodeRecorder = std::function<void(const QString& code)>;

// [main "p0", chain entry, public lane "p2", direct "d0", block "x0"]. Throws NodeStateError
// for impossible inputs and the description's own format and type errors.
Json buildCoreOutbounds(const ServerNode& node, const std::optional<ServerNode>& chainExit = std::nullopt,
    const std::optional<ServerNode>& publicLaneNode = std::nullopt, const LaneCodeRecorder& recordLaneCode = {});

void finalizeCoreOutbound(const ServerNode& node, Json& description);
void applyDomainStrategy(const ServerNode& node, Json& description);

// The single outbound of a latency probe: the description with its domain strategy only.
Json toProxyConfig(const ServerNode& node);

// Compact text of the node's "p0" entry, after the dial-address rewrite when an address is
// given. Two nodes with equal texts make an in-place switch that changes nothing.
QString mainOutboundText(const ServerNode& node, const std::optional<QString>& resolvedAddress = std::nullopt);

bool isChainSafeTcpNode(const ServerNode& node);
bool isRealityNode(const ServerNode& node);
bool canShareTunnel(const ServerNode& a, const ServerNode& b);

// The node rewritten to dial resolvedAddress while TLS and HTTP keep its host name. Throws
// NodeArgumentError ("resolvedAddress") unless the address is a canonical IP text that the
// bypass list holds. Recording the dial entry in the core's pre-resolved table is the
// caller's part.
ServerNode nodeWithResolvedDialAddress(const ServerNode& node, const QString& resolvedAddress, const QStringList& bypassAddresses);
