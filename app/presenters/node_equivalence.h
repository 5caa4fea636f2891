#pragma once

// How the shell recognises a node across reloads of its list: the same server in a newer
// list, the one equivalent of a node in a list, and the cheap "did the list change" test
// that decides whether the shell redraws.
//
// Threads: pure functions.

#include "app/nodes/server_node.h"

#include <QList>
#include <QString>

#include <optional>

// "node_id", "nodeId" or "id" (the first that is not blank) as key ":" value.
std::optional<QString> nodeIdentityKey(const Json& options);
// b is the same server as a: by "cored_id", else by the identity key, else by protocol,
// address, port and uuid (and the name when there is no uuid).
bool nodesEquivalent(const ServerNode& a, const ServerNode& b);
// The one node of list equivalent to node; none when no node or more than one is.
std::optional<ServerNode> findEquivalentNode(const QList<ServerNode>& list, const ServerNode& node);
// The hexadecimal SHA-256 of the node's identity; none when it cannot be computed.
std::optional<QString> nodeHash(const ServerNode& node);
// For two non-empty lists of the same length: the first, the last and three sampled
// positions compared by node equality.
bool nodeListChanged(const QList<ServerNode>& fresh, const QList<ServerNode>& old);
