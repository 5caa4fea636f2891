#pragma once

// The nodes the picker lists: those matching the search text (name or protocol), favourites
// first, each group in the subscription's order.

#include "app/nodes/server_node.h"

#include <QList>
#include <QSet>

QList<ServerNode> pickerNodes(const QList<ServerNode>& nodes, const QString& searchText, const QSet<QString>& favoriteNames);
