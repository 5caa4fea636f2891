#pragma once

// The announcements page's list: the notices in the service's order, whether each is new
// (it has a creation time and the user has not seen it), and the page's load. A load shows
// the cached notices at once and asks the service only when they are older than an hour or
// absent; of overlapping loads only the latest one changes the list. A refresh (the page's
// refresh control) always asks the service and keeps the notices shown meanwhile. A notice is
// marked seen when its card is actually displayed (markSeen), not when it is built. Rows are
// keyed "announcement_notice_" followed by their position counted from 1 (KeyRole).
//
// Threads: main thread. stateChanged() is emitted synchronously when loading, the error or
// the list changes; row changes come as model signals.

#include "app/support/notice_item.h"

#include <qcoro/qcorotask.h>

#include <QAbstractListModel>
#include <QList>
#include <QSet>

#include <exception>
#include <functional>
#include <optional>

class NoticeStore;
class SessionCache;

class AnnouncementListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, TitleRole, ContentRole, DateTextRole, NewRole, KeyRole };

    struct Dependencies {
        NoticeStore* store = nullptr;
        SessionCache* cache = nullptr;
        // The error view's text for a failed load with nothing shown.
        std::function<QString(std::exception_ptr)> loadErrorText;
        std::function<void(const QString&)> console;
    };

    explicit AnnouncementListModel(Dependencies deps, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool isLoading() const { return m_loading; }
    const std::optional<QString>& errorText() const { return m_errorText; }
    const QList<NoticeItem>& notices() const { return m_notices; }
    bool isNew(const NoticeItem& notice) const;

    QCoro::Task<void> load();
    // A load that asks the service even while the cached notices are fresh.
    QCoro::Task<void> refresh();
    // A load or a refresh is running.
    bool isBusy() const { return m_running > 0; }
    // The card of this notice is on screen.
    void markSeen(qint64 id);

signals:
    void stateChanged();
    // isBusy() changed; emitted synchronously.
    void busyChanged();

private:
    QCoro::Task<void> run(bool refresh);
    QCoro::Task<void> loadSeenMarks(QList<NoticeItem> notices, int generation);
    QCoro::Task<void> writeSeen(qint64 id);
    void setNotices(QList<NoticeItem> notices);
    void setSeen(QSet<qint64> seen);

    Dependencies m_deps;
    bool m_loading = true;
    std::optional<QString> m_errorText;
    QList<NoticeItem> m_notices;
    QSet<qint64> m_seen;
    QSet<qint64> m_marking;
    int m_loadGeneration = 0;
    int m_running = 0;
};
