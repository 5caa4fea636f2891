#pragma once

// The node picker's scrolling list. Only the rows in view exist as widgets, so a list of
// thousands of nodes opens and scrolls at the cost of one screenful. Rows are keyed
// "node_card_" followed by their position counted from 1.

#include "app/shell/home/node_list_item.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>

class NodeListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    struct Setup {
        // One column with a gap below each row (sheet), or a grid of tiles (side panel).
        bool grid = false;
        bool narrowWindow = false;
        std::optional<ServerNode> selectedNode;
        std::function<void(const ServerNode&)> onSelect;
        std::function<void(const QString&)> onToggleFavorite;
        QSet<QString> favoriteNames;
        CoredTrafficRate* trafficRate = nullptr;
        LatencyFactorSource latencyFactor;
    };

    NodeListView(QList<ServerNode> nodes, Setup setup, QWidget* parent = nullptr);

    int count() const { return int(m_nodes.size()); }
    // The rows that exist now (those in view), by position from 0.
    QList<NodeListItem*> visibleRows() const;
    int rowPitch() const;
    int columns() const;
    // Scrolls there once the list knows its size (at once when it does).
    void restoreScrollPosition(int position);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;

private:
    void updateScrollRange();
    void placeRows();
    int rowHeight() const { return m_setup.grid ? 68 : 72; }
    NodeListItem* makeRow(int index);

    QList<ServerNode> m_nodes;
    Setup m_setup;
    QHash<int, NodeListItem*> m_rows;
    std::optional<int> m_pendingScroll;
};
