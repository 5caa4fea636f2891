#pragma once

// Paints one row of the node picker: the name (in two lines at most), the protocol and rate
// label with the live rates beside it, the latency in its tone, the favourite star and a check
// mark on the chosen node; the chosen row is tinted, a hovered, pressed or focused row laid
// over with the theme's feedback colour, and a hairline closes the row. Right to left mirrors
// the whole row.

#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

class NodeListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // The list's insets: 8 left and right, 4 top and bottom; tiles of the grid are 4 apart
    // from one line to the next.
    static constexpr int kSideInset = 8;
    static constexpr int kTopInset = 4;
    static constexpr int kGridRowGap = 4;

    struct Look {
        // 68 high when dense, else 72; spaced leaves a gap below (2 on narrow windows, else 4).
        bool dense = false;
        bool spaced = true;
        bool narrowWindow = false;
    };

    // Where the parts of a row go, in the coordinates of the view's viewport.
    struct Parts {
        QRect box;
        QRect name;
        QRect subtitle;
        // Empty when the rates take no room (no traffic, or a subtitle line under 152).
        QRect rates;
        QRect latency;
        QRect star;
        QRect mark;
    };

    explicit NodeListDelegate(Look look, QObject* parent = nullptr);

    // What a tap on the star does, for its tooltip and screen readers.
    static QString favoriteActionText(bool favourite);

    int rowHeight() const { return m_look.dense ? 68 : 72; }
    int gapBelow() const;

    // The row's box within the cell the view gives it: inset 8 on the leading side (4 at the top).
    static QRect boxIn(const QRect& cell, int tileWidth, int rowHeight, Qt::LayoutDirection direction);
    Parts partsFor(const QStyleOptionViewItem& option, const QModelIndex& index) const;

    void setPressed(const QPersistentModelIndex& index, bool onStar)
    {
        m_pressed = index;
        m_pressedOnStar = onStar;
    }
    void setStarHover(const QPersistentModelIndex& index) { m_starHover = index; }
    // The width of the tiles, which the view sets from its own.
    void setTileWidth(int width) { m_tileWidth = width; }
    int tileWidth() const { return m_tileWidth; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option, const QModelIndex& index) override;

private:
    Look m_look;
    int m_tileWidth = 0;
    QPersistentModelIndex m_pressed;
    bool m_pressedOnStar = false;
    QPersistentModelIndex m_starHover;
};
