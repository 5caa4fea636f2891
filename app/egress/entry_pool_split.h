#pragma once

// The entry pool's side of a lane split: planning the two members of a node's pool and
// installing the lane keys once the core runs split. It keeps no state of its own: the lane
// keys go to the pool's state, the split pools to the selection.
//
// Threads: main thread. Part of the EntryPool (entry_pool.h), which outlives it.

#include "app/egress/entry_pool_types.h"
#include "app/nodes/server_node.h"

class EntryPool;

class EntryPoolSplit {
public:
    explicit EntryPoolSplit(EntryPool& pool);
    EntryPoolSplit(const EntryPoolSplit&) = delete;
    EntryPoolSplit& operator=(const EntryPoolSplit&) = delete;

    // The pool's plan for the node: the member of each lane, the download rules and why it
    // cannot split (recorded as a lane diagnostic), or the empty plan without a pool.
    EntryPoolSplitState planPoolSplit(const ServerNode& node);
    // Installs both lane keys of the node's pool; false when the members do not fit the split.
    bool activateLaneSplit(const ServerNode& requestedNode, const ServerNode& dedicatedNode, const ServerNode& publicNode);

private:
    EntryPool& m_pool;
};
