#pragma once

// The stable identity by which the egress journal names a node: a digest keyed by the device
// identifier over the node's panel id ("cored_id", "node_id" or "id", the first that is not
// blank) or, without one, over its protocol, address, port and name. Throws ArgumentError
// "scope cannot be empty" for a blank device identifier.

#include "app/nodes/server_node.h"

#include <QString>

QString egressStableNodeId(const ServerNode& node, const QString& deviceId);
