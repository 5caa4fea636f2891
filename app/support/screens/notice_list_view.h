#pragma once

// The announcements page's scrolling list: a list view over the AnnouncementListModel, its
// cards painted by a NoticeCardDelegate, so 200 notices cost what one screenful costs. The rows
// being shown are laid out before they are painted; the others keep an estimate until then.
// Over the body of the card under the pointer (or the current card: tapped, or reached with the
// arrow keys) sits the reader, a text browser showing that card's own document, so the body is
// selectable and its links tappable. A new notice's card
// reports that it is displayed once it has stayed in view for kSeenAfter, so the badge is seen
// before it goes and a card only scrolled past is not marked.
//
// Keys: the list is "announcement_list"; rows are keyed by the model's KeyRole; the reader is
// "announcement_notice_reader".
//
// Threads: main thread.

#include "app/runtime/clock.h"

#include <QHash>
#include <QListView>

#include <functional>
#include <memory>

class AnnouncementListModel;
class NoticeCardDelegate;
class NoticeDocument;
class NoticeImageLoader;
class NoticeTextBrowser;

class NoticeListView : public QListView {
    Q_OBJECT
public:
    static constexpr Duration kSeenAfter = std::chrono::seconds(2);

    // images: the page's one picture loader.
    NoticeListView(AnnouncementListModel* model, NoticeImageLoader* images, QWidget* parent = nullptr);
    ~NoticeListView() override;

    NoticeCardDelegate* cardDelegate() const { return m_delegate; }
    // The row keyed so, or -1.
    int rowOfKey(const QString& key) const;
    // Where a row is painted, in viewport coordinates (empty when it is not laid out).
    QRect rowRect(int row) const;
    // Puts the reader over that row's body and answers it (nullptr for a row without a body).
    NoticeTextBrowser* showReader(int row);
    NoticeTextBrowser* reader() const { return m_reader; }
    int readerRow() const { return m_readerRow; }

    // Compact cards, the side insets and the padding after the last card.
    void setLook(bool compact, int sideInset, int bottomPadding);

protected:
    void paintEvent(QPaintEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void updateGeometries() override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles = {}) override;
    void reset() override;
    bool viewportEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void prepareShownRows();
    void placeReader();
    void releaseReader();
    void noteDisplayed(const QModelIndex& index);
    bool isShown(int row) const;

    AnnouncementListModel* m_model;
    NoticeCardDelegate* m_delegate = nullptr; // none yet while setModel resets the view
    NoticeTextBrowser* m_reader = nullptr;
    std::shared_ptr<NoticeDocument> m_readerDocument;
    int m_readerRow = -1;
    bool m_preparing = false;
    QHash<qint64, TimerHandle> m_seenTimers;
};
