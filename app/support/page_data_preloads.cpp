#include "app/support/page_data_preloads.h"

#include "app/api/query_client.h"
#include "app/storage/session_cache.h"
#include "app/support/invite_info.h"
#include "app/support/notice_store.h"

namespace PageDataPreloads {

QCoro::Task<void> inviteInfo(Query query, SessionCache* cache)
{
    const int generation = cache->generation();
    auto request = query(QStringLiteral("invite.info"), Json::object());
    const Json reply = co_await std::move(request);
    const Json record = normalizeInviteInfo(reply);
    // A sign-out or account change meanwhile: the figures are another session's.
    if (cache->generation() == generation)
        cache->putInviteInfo(record);
}

QCoro::Task<void> notices(NoticeStore* store, SessionCache* cache)
{
    auto fetching = store->fetchNotices();
    const QList<NoticeItem> items = co_await std::move(fetching);
    Json list = Json::array();
    for (const NoticeItem& item : items)
        list.push_back(item.toCacheJson());
    cache->putAnnouncements(list);
}

QCoro::Task<void> inviteInfo()
{
    return inviteInfo(
        [](QString op, Json params) { return QueryClient::instance().query(std::move(op), std::move(params)); }, &SessionCache::instance());
}

QCoro::Task<void> notices()
{
    return notices(&NoticeStore::instance(), &SessionCache::instance());
}

} // namespace PageDataPreloads
