/*
 * Fetches the operator's notices and remembers which ones were viewed. fetchNotices passes the
 * reply through normalizeNoticeList, NoticeItem::fromJson and the sanitizer, then trims the viewed
 * ids to those still listed. The ids live in m_viewed, which viewedIds fills from the preferences;
 * the other methods await it before they touch the member. Changes are made in memory first and
 * then written as a whole list. Nothing locks m_viewed, so calls must stay on one thread and may
 * interleave only where a coroutine waits.
 */
#include "app/support/notice_store.h"

#include "app/api/query_client.h"
#include "app/storage/process_preferences.h"
#include "app/support/notice_sanitizer.h"

#include <QSet>

NoticeStore& NoticeStore::instance()
{
    // Built on the first call. The query client is looked up at each request, while the
    // preferences source is taken once, here.
    static NoticeStore store([] {
        Dependencies deps;
        deps.query = [](QString op, Json params) { return QueryClient::instance().query(std::move(op), std::move(params)); };
        deps.preferences = ProcessPreferences::source();
        return deps;
    }());
    return store;
}

NoticeStore::NoticeStore(Dependencies deps)
    : m_deps(std::move(deps))
{
}

QCoro::Task<QList<NoticeItem>> NoticeStore::fetchNotices()
{
    auto request = m_deps.query(QStringLiteral("notice.list"), Json::object());
    const Json reply = co_await std::move(request);
    const Json maps = normalizeNoticeList(reply);
    QList<NoticeItem> notices;
    QList<qint64> ids;
    for (const Json& map : maps) {
        NoticeItem item = NoticeItem::fromJson(map);
        // Both texts are filtered before the item enters the list, so callers do not receive the
        // service's raw text.
        item.title = NoticeSanitizer::sanitizeNoticeText(item.title);
        item.content = NoticeSanitizer::sanitizeNoticeText(item.content);
        ids << item.id;
        notices << std::move(item);
    }
    // The seen marks are a convenience: failing to trim them does not fail the fetch.
    try {
        auto forgetting = forgetUnlisted(std::move(ids));
        co_await std::move(forgetting);
    } catch (...) {
    }
    co_return notices;
}

QCoro::Task<std::shared_ptr<PreferencesStore>> NoticeStore::openPreferences()
{
    const Future<std::shared_ptr<PreferencesStore>> opening = m_deps.preferences();
    co_return co_await opening;
}

QCoro::Task<QStringList> NoticeStore::viewedIds()
{
    // An empty list counts as loaded too, so later calls skip the preferences once a read has
    // succeeded.
    if (!m_viewed) {
        auto opening = openPreferences();
        const std::shared_ptr<PreferencesStore> prefs = co_await std::move(opening);
        // Another caller may have read it while this one waited.
        if (!m_viewed) {
            std::optional<QStringList> stored;
            try {
                stored = prefs->getStringList(QString::fromLatin1(kViewedIdsKey));
            } catch (const PreferenceTypeError&) {
                // A stored value of another type is treated as no marks, and the next write
                // replaces it. Other exceptions leave m_viewed unset, so a later call tries again.
                stored = std::nullopt;
            }
            m_viewed = stored.value_or(QStringList());
        }
    }
    // A copy: the coroutine's return may move from what it is given.
    QStringList ids = *m_viewed;
    co_return ids;
}

QCoro::Task<bool> NoticeStore::isViewed(qint64 id)
{
    auto reading = viewedIds();
    const QStringList ids = co_await std::move(reading);
    co_return ids.contains(QString::number(id));
}

QCoro::Task<void> NoticeStore::markViewed(qint64 id)
{
    auto reading = viewedIds();
    co_await std::move(reading);
    const QString key = QString::number(id);
    // Nothing suspends between this test and the append, so two overlapping calls for one id add
    // it once.
    if (m_viewed->contains(key))
        co_return;
    // Added before the write, so isViewed sees the mark at once, and it stays in memory even if
    // opening or writing the preferences throws.
    m_viewed->append(key);
    auto opening = openPreferences();
    const std::shared_ptr<PreferencesStore> prefs = co_await std::move(opening);
    // The set as it is now: a change made meanwhile is written too.
    const Future<bool> written = prefs->setStringList(QString::fromLatin1(kViewedIdsKey), *m_viewed);
    co_await written;
}

QCoro::Task<void> NoticeStore::forgetUnlisted(QList<qint64> listed)
{
    auto reading = viewedIds();
    co_await std::move(reading);
    QSet<QString> keep;
    for (qint64 id : listed)
        keep.insert(QString::number(id));
    QStringList kept;
    for (const QString& id : std::as_const(*m_viewed)) {
        if (keep.contains(id))
            kept << id;
    }
    // The kept ids are a subset in the same order, so equal sizes mean equal lists and no write is
    // needed. With 3, 5, 9 viewed and 5, 9, 12 listed, 5 and 9 remain and are written.
    if (kept.size() == m_viewed->size())
        co_return;
    // No wait lies between reading the old list and replacing it, so a mark added by markViewed
    // cannot get lost; one added during the wait below is written along with the rest.
    m_viewed = kept;
    auto opening = openPreferences();
    const std::shared_ptr<PreferencesStore> prefs = co_await std::move(opening);
    const Future<bool> written = prefs->setStringList(QString::fromLatin1(kViewedIdsKey), *m_viewed);
    co_await written;
}
