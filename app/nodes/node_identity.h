#pragma once

// Node identity helpers beyond the record itself: the IP version a node asks for, the
// per-node traffic tag, and the account profile values turned into texts for the core.

#include "app/nodes/server_node.h"

#include <optional>

// "ip-version" / "ipVersion" / "ip_version", trimmed and lower-cased; absent when empty or "dual".
std::optional<QString> nodeIpVersion(const ServerNode& node);

// "p_" + 8 hex digits; cached per node object. Throws when the description fails.
QString outboundTagForNode(const ServerNode& node);

// Profile values of the account subscription as the JSON texts handed to the core.
std::optional<QString> tlsClientHelloSpecsText(const Json* value);
std::optional<QString> h2ProfilesText(const Json* value);
std::optional<QString> mirelConfigText(const Json* value);
