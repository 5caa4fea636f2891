#pragma once

// Draws one message of the chat list as a bubble: the user's own at the end side in the accent
// colour (a failed one tinted with the error colour and led by its retry button), the support
// side's at the start side on the card colour; text or a picture thumbnail with its loading and
// failure states. New rows fade and slide in. Thumbnails are decoded on a worker; the picture's
// row shows the placeholder until its thumbnail is there.
//
// Threads: main thread.

#include "app/runtime/clock.h"

#include <QCache>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QSet>
#include <QStyledItemDelegate>

#include <functional>

class CsChatSession;
class QAbstractItemView;
class WorkerExecutor;

class CsChatBubbleDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowGap = 4;
    static constexpr int kPadX = 14;
    static constexpr int kPadY = 10;
    static constexpr int kRetryIcon = 20;
    static constexpr int kRetryGap = 6;
    static constexpr double kTextSize = 15;
    static constexpr double kLineHeight = 1.35;
    static constexpr QSize kPlaceholder { 140, 100 };
    static constexpr Duration kEntry = std::chrono::milliseconds(300);
    static constexpr Duration kEntryStep = std::chrono::milliseconds(30);

    // pictureWorker decodes the thumbnails; nullptr: the worker pool.
    CsChatBubbleDelegate(CsChatSession* session, QAbstractItemView* view, WorkerExecutor* pictureWorker = nullptr);
    ~CsChatBubbleDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option, const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option, const QModelIndex& index) override;

    // Rows first..last just arrived: they enter, position 0 to 7 each 30 ms after the previous.
    void rowsEntered(int first, int last);
    // Pictures of a session no longer in view are forgotten.
    void forgetPictures();

    // Where a row's parts are, for drawing and for taps.
    struct Geometry {
        QRect bubble;
        QRect content;
        QRect retry; // empty unless failed
    };
    Geometry geometry(const QStyleOptionViewItem& option, const QModelIndex& index) const;
    // The bubble's widest extent for the view's window.
    int maxBubbleWidth() const;

signals:
    void retryRequested(int row);
    void pictureOpened(QByteArray bytes);

private:
    struct Content {
        enum Kind { text, picture, placeholder, failure } kind = text;
        QImage image;
        QByteArray bytes;
    };
    struct Thumbnails {
        QCache<qint64, QImage> images;
        QSet<qint64> decoding;
    };
    Content contentOf(const QModelIndex& index) const;
    // The thumbnail of bytes under key (a null image when they do not decode), or nullptr while
    // it is being decoded; the first ask starts the decode.
    const QImage* thumbnail(Thumbnails& set, qint64 key, const QByteArray& bytes, const QModelIndex& index) const;
    QSize contentSize(const Content& content, const QString& text, int maxWidth) const;
    QFont textFont() const;
    QString failureLabel() const;
    double entryProgress(int row) const;

    CsChatSession* m_session;
    QPointer<QAbstractItemView> m_view;
    WorkerExecutor* m_pictureWorker;
    // By sequence number, and by the bytes' hash for pictures that were never sent.
    mutable Thumbnails m_thumbnails;
    mutable Thumbnails m_localThumbnails;
    quint64 m_pictureGeneration = 0;
    QHash<int, Duration> m_entryStart;
    TimerHandle m_entryTick;
};
