#pragma once

// The node picker's scrolling list: a list view over a NodeListModel, its rows painted by a
// NodeListDelegate, so a list of thousands of nodes costs one screenful to open and to scroll.
// Rows are keyed "node_card_" followed by their position counted from 1 (the model's "key"
// role). A tap on a row chooses its node, a tap on its star toggles the favourite; Enter or
// Space chooses the current row. On an opaque background a scroll step moves the pixels
// already drawn and paints only the strip that comes into view.

#include "app/shell/home/node_list_delegate.h"
#include "app/shell/home/node_list_model.h"
#include "app/shell/kit/color_role.h"

#include <QListView>
#include <QPersistentModelIndex>
#include <QRegion>

#include <functional>
#include <optional>

class NodeListView : public QListView {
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

    NodeListModel* nodeModel() const { return m_model; }
    NodeListDelegate* rowDelegate() const { return m_delegate; }
    int count() const { return m_model->rowCount(); }
    int rowPitch() const;
    int columns() const;
    // The width of one tile (the whole row less the insets in one column).
    int tileWidth() const;
    // Where the row keyed so is painted, in viewport coordinates (empty when there is none).
    QRect rowRect(int row) const;
    // Where the row's favourite star is, in viewport coordinates.
    QRect starRect(int row) const;
    // Where each part of the row is painted, in viewport coordinates.
    NodeListDelegate::Parts rowParts(int row) const;
    // Scrolls there once the list knows its size (at once when it does).
    void restoreScrollPosition(int position);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void updateGeometries() override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles = {}) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    int gridWidth() const;
    void updateOpacity();
    void updateCorners();
    void setPressed(const QModelIndex& index, bool onStar);
    void setStarHover(const QModelIndex& index);
    bool onStar(const QModelIndex& index, const QPoint& point) const;
    void choose(const QModelIndex& index);
    QRgb fill() const;

    Setup m_setup;
    NodeListModel* m_model;
    NodeListDelegate* m_delegate;
    std::optional<int> m_pendingScroll;
    // The pixels outside the rounded corners, left to the panel behind.
    QRegion m_corners;
    QPersistentModelIndex m_pressed;
    bool m_pressedOnStar = false;
    QPersistentModelIndex m_starHover;
};
