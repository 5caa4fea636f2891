#pragma once

// The node picker's scrolling list. Only the rows in or near view exist as widgets, so a list of
// thousands of nodes opens and scrolls at the cost of one screenful. Rows are keyed
// "node_card_" followed by their position counted from 1. On an opaque background a scroll
// step moves the pixels already drawn and paints only the strip that comes into view; rows
// are made a few lines ahead of the view and retired a few lines behind it.

#include "app/shell/home/node_list_item.h"
#include "app/shell/kit/color_role.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QRegion>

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
        // The fill behind the rows (the panel's own); none leaves the list transparent, and
        // every scroll step then repaints the whole list with what lies under it.
        ColorRole background;
        // The rounded bottom corners of the panel the list ends in: the list keeps out of them.
        int bottomCornerRadius = 0;
    };

    NodeListView(QList<ServerNode> nodes, Setup setup, QWidget* parent = nullptr);

    int count() const { return int(m_nodes.size()); }
    // The rows that exist now (those in view and a few lines on either side), by position from 0.
    QList<NodeListItem*> visibleRows() const;
    int rowPitch() const;
    int columns() const;
    // Scrolls there once the list knows its size (at once when it does).
    void restoreScrollPosition(int position);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;

private:
    void updateScrollRange();
    void placeRows();
    void updateOpacity();
    void updateCorners();
    int rowHeight() const { return m_setup.grid ? 68 : 72; }
    NodeListItem* makeRow(int index, const QRect& place);

    QList<ServerNode> m_nodes;
    Setup m_setup;
    QHash<int, NodeListItem*> m_rows;
    std::optional<int> m_pendingScroll;
    // The pixels outside the rounded corners, left to the panel behind.
    QRegion m_corners;
};
