#pragma once

// How a node maps to the pool that serves it: through its origin host and port (the
// subscription's address, kept in "entry_pool_origin_host"/"entry_pool_origin_port" once the
// node was pointed at a pool member).

#include "app/egress/entry_pool_snapshot.h"
#include "app/nodes/server_node.h"

#include <QString>

#include <optional>

// Trimmed, lower-cased, brackets of an IPv6 literal dropped; none unless 1 to 255
// characters without space, tab or brackets.
std::optional<QString> normalizeEntryHost(const QString& text);
std::optional<QString> entryPoolOriginHost(const ServerNode& node);
qint64 entryPoolOriginPort(const ServerNode& node);
// "[host]:port" for a host with ":", else "host:port".
QString entryHostKey(const QString& host, qint64 port);
// The hosts key that matches (host, port) in the snapshot: "host:port", else the bare host.
std::optional<QString> matchEntryHost(const EntryPoolSnapshot& snapshot, const QString& host, qint64 port);
// addr ":" the member's port, or the origin port for 0.
QString entryDialText(const EntryCandidate& candidate, qint64 originPort);
// The node rewritten to dial the member.
ServerNode nodeAtEntry(const ServerNode& node, const EntryCandidate& member);
