#pragma once

// The public-lane split plan of an entry pool: the node that carries the public lane ("p2")
// and the downloads that go through it.

#include "app/egress/entry_download_rule.h"
#include "app/nodes/server_node.h"

#include <QList>
#include <QString>

#include <optional>

struct LaneSplitPlan {
    ServerNode node;
    QList<EntryDownloadRule> downloadRules;
    // The entry pool the plan was made for, when the node belongs to one.
    std::optional<QString> poolId;
};
