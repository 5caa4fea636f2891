#pragma once

// The announcements page's list: the notices in the service's order, whether each is new
// (it has a creation time and the user has not seen it), and the page's load. A load shows
// the cached notices at once and asks the service only when they are older than an hour or
// absent; of overlapping loads only the latest one changes the list. A notice is marked seen
// when its card is actually displayed (markSeen), not when it is built.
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
    enum Role { IdRole = Qt::UserRole + 1, TitleRole, ContentRole, DateTextRole, NewRole };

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
    // The card of this notice is on screen.
    void markSeen(qint64 id);

signals:
    void stateChanged();

private:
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
};
