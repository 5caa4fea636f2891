#include "app/shell/home/node_list_order.h"

QList<ServerNode> pickerNodes(const QList<ServerNode>& nodes, const QString& searchText, const QSet<QString>& favoriteNames)
{
    const QString query = searchText.trimmed().toLower();
    QList<ServerNode> favourites;
    QList<ServerNode> others;
    for (const ServerNode& node : nodes) {
        if (!query.isEmpty() && !node.name().toLower().contains(query) && !node.protocol().toLower().contains(query))
            continue;
        (favoriteNames.contains(node.name()) ? favourites : others).append(node);
    }
    favourites.append(others);
    return favourites;
}
