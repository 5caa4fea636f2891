#include "app/support/announcement_list_model.h"

#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/storage/session_cache.h"
#include "app/support/notice_store.h"

#include <QPointer>
#include <QScopeGuard>

namespace {

QList<NoticeItem> noticesOf(const Json& list)
{
    QList<NoticeItem> notices;
    if (!list.is_array())
        return notices;
    for (const Json& map : list) {
        if (map.is_object())
            notices << NoticeItem::fromCacheJson(map);
    }
    return notices;
}

Json cacheListOf(const QList<NoticeItem>& notices)
{
    Json list = Json::array();
    for (const NoticeItem& notice : notices)
        list.push_back(notice.toCacheJson());
    return list;
}

} // namespace

AnnouncementListModel::AnnouncementListModel(Dependencies deps, QObject* parent)
    : QAbstractListModel(parent)
    , m_deps(std::move(deps))
{
}

int AnnouncementListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_notices.size());
}

QVariant AnnouncementListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_notices.size())
        return QVariant();
    const NoticeItem& notice = m_notices.at(index.row());
    switch (role) {
    case IdRole:
        return notice.id;
    case Qt::DisplayRole:
    case TitleRole:
        return notice.title;
    case ContentRole:
        return notice.content;
    case DateTextRole:
        return formatNoticeDate(notice.createdAt);
    case NewRole:
        return isNew(notice);
    case KeyRole:
        return QStringLiteral("announcement_notice_") + QString::number(index.row() + 1);
    default:
        break;
    }
    return QVariant();
}

QHash<int, QByteArray> AnnouncementListModel::roleNames() const
{
    return { { IdRole, "id" }, { TitleRole, "title" }, { ContentRole, "content" }, { DateTextRole, "date" }, { NewRole, "new" },
        { KeyRole, "key" } };
}

bool AnnouncementListModel::isNew(const NoticeItem& notice) const
{
    return notice.createdAt.has_value() && !m_seen.contains(notice.id);
}

void AnnouncementListModel::setNotices(QList<NoticeItem> notices)
{
    // The same list again keeps the rows (and where the list is scrolled to).
    if (notices == m_notices)
        return;
    beginResetModel();
    m_notices = std::move(notices);
    endResetModel();
}

void AnnouncementListModel::setSeen(QSet<qint64> seen)
{
    m_seen = std::move(seen);
    if (!m_notices.isEmpty())
        emit dataChanged(index(0), index(int(m_notices.size()) - 1), { NewRole });
}

QCoro::Task<void> AnnouncementListModel::load()
{
    return run(false);
}

QCoro::Task<void> AnnouncementListModel::refresh()
{
    return run(true);
}

QCoro::Task<void> AnnouncementListModel::run(bool refresh)
{
    const QPointer<AnnouncementListModel> self(this);
    const int generation = ++m_loadGeneration;
    ++m_running;
    emit busyChanged();
    // Every way out of the load counts it off, and says so.
    const auto done = qScopeGuard([self] {
        if (self) {
            --self->m_running;
            emit self->busyChanged();
        }
    });
    m_errorText.reset();
    const std::shared_ptr<const Json> cached = m_deps.cache->announcementsAnyAge();
    if (cached && !cached->empty() && !(refresh && !m_notices.isEmpty())) {
        setNotices(noticesOf(*cached));
        if (!m_notices.isEmpty()) {
            m_loading = false;
            emit stateChanged();
            spawn(loadSeenMarks(m_notices, generation), QStringLiteral("notice seen marks"));
            if (!refresh && m_deps.cache->announcements())
                co_return;
        }
    }
    if (m_notices.isEmpty()) {
        m_loading = true;
        emit stateChanged();
    }
    try {
        auto fetching = m_deps.store->fetchNotices();
        QList<NoticeItem> fetched = co_await std::move(fetching);
        if (!self)
            co_return;
        if (generation == m_loadGeneration) {
            m_deps.cache->putAnnouncements(cacheListOf(fetched));
            setNotices(std::move(fetched));
            spawn(loadSeenMarks(m_notices, generation), QStringLiteral("notice seen marks"));
        }
    } catch (...) {
        if (!self)
            co_return;
        const std::exception_ptr error = std::current_exception();
        if (generation == m_loadGeneration && m_notices.isEmpty())
            m_errorText = m_deps.loadErrorText(error);
        if (m_deps.console)
            m_deps.console(QStringLiteral("[AnnouncementPage] Load error: ") + describeException(error));
    }
    if (generation != m_loadGeneration)
        co_return;
    m_loading = false;
    emit stateChanged();
}

QCoro::Task<void> AnnouncementListModel::loadSeenMarks(QList<NoticeItem> notices, int generation)
{
    const QPointer<AnnouncementListModel> self(this);
    QSet<qint64> seen;
    for (const NoticeItem& notice : notices) {
        auto asking = m_deps.store->isViewed(notice.id);
        const bool viewed = co_await std::move(asking);
        if (!self)
            co_return;
        if (viewed)
            seen.insert(notice.id);
    }
    if (generation != m_loadGeneration)
        co_return;
    // Marks written meanwhile are in the store's set, so they read as seen here too.
    setSeen(std::move(seen));
}

void AnnouncementListModel::markSeen(qint64 id)
{
    if (m_seen.contains(id) || m_marking.contains(id))
        return;
    m_marking.insert(id);
    spawn(writeSeen(id), QStringLiteral("notice seen mark"));
}

QCoro::Task<void> AnnouncementListModel::writeSeen(qint64 id)
{
    const QPointer<AnnouncementListModel> self(this);
    auto marking = m_deps.store->markViewed(id);
    co_await std::move(marking);
    if (!self)
        co_return;
    m_marking.remove(id);
    QSet<qint64> seen = m_seen;
    seen.insert(id);
    setSeen(std::move(seen));
}
