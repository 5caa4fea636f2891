#pragma once

// Draws one notice of the announcements list as its card: an icon, the title, the "NEW" badge
// while the notice is unseen, the creation date and the body. The body is a NoticeDocument
// built only for a row that is shown (at most kKeptDocuments are kept, the least recently
// drawn go first) and laid out once per width; the card heights found so are kept per width,
// and a row never laid out yet is given an estimate from its text until it is shown. A
// picture arriving for a kept document lays that row out again.
//
// Threads: main thread.

#include "app/support/screens/rich_content_view.h"

#include <QHash>
#include <QPointer>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>

class NoticeImageLoader;
class QAbstractItemView;

class NoticeCardDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kKeptDocuments = 24;

    NoticeCardDelegate(NoticeImageLoader* images, QAbstractItemView* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Compact cards (a window below 600), the list's side insets and the padding after the last card.
    void setLook(bool compact, int sideInset, int bottomPadding);
    bool isCompact() const { return m_compact; }

    // Where a card's parts are painted, for a row painted at rowRect (viewport coordinates).
    struct Parts {
        QRect card, icon, title, badge, clock, date, body;
    };
    Parts parts(const QRect& rowRect, const QModelIndex& index) const;
    // The row's body laid out at the list's width; built now when it is not kept (nullptr for
    // an empty body).
    std::shared_ptr<NoticeDocument> document(const QModelIndex& index) const;
    // Lays out the body of a row being shown; whether its height differs from what the list has.
    bool prepare(const QModelIndex& index, int listedHeight) const;
    // The colour of the body's text (list bullets and numbers take it as well).
    QRgb bodyTextColor() const;
    // The row whose body another widget draws (the reader), or -1.
    void setBodyDrawnElsewhere(int row);

    // How many body documents were built, and how many are kept now.
    int documentsBuilt() const { return m_built; }
    int documentsKept() const { return int(m_documents.size()); }

    // The rows are new: everything kept goes.
    void reset();
    // The colours changed: the documents go, the heights stay.
    void dropDocuments();

    // A row was painted (for the seen marks).
    std::function<void(const QModelIndex&)> onPainted;
    // A kept document was replaced (the reader shows the new one).
    std::function<void(int row)> onDocumentReplaced;

private:
    struct Kept {
        std::shared_ptr<NoticeDocument> document;
        quint64 used = 0;
    };
    int listWidth() const;
    int cardHeight(const QModelIndex& index, int cardWidth) const;
    int bodyWidth(int cardWidth) const;
    int estimatedBodyHeight(const QString& content, int width) const;
    int rowHeight(const QModelIndex& index) const;
    void paintCard(QPainter* painter, const QRect& rowRect, const QModelIndex& index) const;
    QRect cardRectOf(const QRect& rowRect, int row) const;
    void pictureArrived(const QUrl& url);

    NoticeImageLoader* m_images;
    QPointer<QAbstractItemView> m_view;
    bool m_compact = false;
    int m_side = 24;
    int m_bottomPadding = 24;
    int m_bodyElsewhere = -1;
    mutable QHash<int, Kept> m_documents;
    // Exact body heights by row, then by body width.
    mutable QHash<int, QHash<int, int>> m_bodyHeights;
    mutable quint64 m_useTick = 0;
    mutable int m_built = 0;
};
