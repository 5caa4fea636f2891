// The notice store (fetch, seen marks and their preference) and the announcements list's
// load: the cache, overlapping loads, failures and the seen marks.

#include "app/storage/session_cache.h"
#include "app/support/announcement_list_model.h"
#include "app/support/notice_store.h"
#include "tests/notices/notices_test_support.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace std::chrono_literals;

namespace {

// Delivers the queued events: the fakes answer at once, so nothing waits on time.
void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

Json noticeReply(std::initializer_list<int> ids)
{
    Json items = Json::array();
    for (int id : ids)
        items.push_back({ { "id", id }, { "title", "T" + std::to_string(id) },
            { "content", "<p onclick=\"x()\">body</p><script>y()</script>" }, { "created_at", 1765929600 + id } });
    return Json { { "items", items } };
}

class NoticeStoreTest : public VirtualTimeTest {
protected:
    NoticeStore makeStore()
    {
        NoticeStore::Dependencies deps;
        deps.query = query.function();
        deps.preferences = fakePreferencesSource(prefs);
        return NoticeStore(std::move(deps));
    }
    QStringList stored() const
    {
        const std::optional<PreferenceValue> v = prefs->persisted(QStringLiteral("notice_viewed_ids"));
        return v ? std::get<QStringList>(*v) : QStringList();
    }

    ScriptedQuery query;
    std::shared_ptr<FakePreferencesStore> prefs = std::make_shared<FakePreferencesStore>();
};

TEST_F(NoticeStoreTest, FetchSanitizesTitleAndBody)
{
    query.reply(QStringLiteral("notice.list"),
        Json { { "items",
            Json::array({ Json { { "id", 1 }, { "title", "<script>x</script>Hi" }, { "content", "<b onclick=\"x\">b</b>" } } }) } });
    NoticeStore store = makeStore();
    const QList<NoticeItem> notices = awaitVirtual(clock(), store.fetchNotices());
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0].title, QStringLiteral("Hi"));
    EXPECT_EQ(notices[0].content, QStringLiteral("<b>b</b>"));
}

TEST_F(NoticeStoreTest, AnIdOfAnotherTypeFailsTheFetch)
{
    query.reply(QStringLiteral("notice.list"), Json { { "items", Json::array({ Json { { "id", "1" } } }) } });
    NoticeStore store = makeStore();
    EXPECT_THROW(awaitVirtual(clock(), store.fetchNotices()), NoticeFormatError);
}

TEST_F(NoticeStoreTest, MarkViewedWritesOnlyANewId)
{
    prefs->seed(QStringLiteral("notice_viewed_ids"), QStringList { QStringLiteral("5") });
    NoticeStore store = makeStore();
    EXPECT_TRUE(awaitVirtual(clock(), store.isViewed(5)));
    EXPECT_FALSE(awaitVirtual(clock(), store.isViewed(6)));
    awaitVirtual(clock(), store.markViewed(5));
    EXPECT_TRUE(prefs->writeLog.isEmpty());
    awaitVirtual(clock(), store.markViewed(6));
    awaitVirtual(clock(), store.markViewed(6));
    EXPECT_EQ(prefs->writeLog, QStringList { QStringLiteral("set notice_viewed_ids") });
    EXPECT_EQ(stored(), (QStringList { QStringLiteral("5"), QStringLiteral("6") }));
}

TEST_F(NoticeStoreTest, ForgetsSeenIdsTheServiceNoLongerLists)
{
    prefs->seed(QStringLiteral("notice_viewed_ids"), QStringList { QStringLiteral("1"), QStringLiteral("99"), QStringLiteral("2") });
    query.reply(QStringLiteral("notice.list"), noticeReply({ 2, 1, 3 }));
    NoticeStore store = makeStore();
    awaitVirtual(clock(), store.fetchNotices());
    EXPECT_EQ(stored(), (QStringList { QStringLiteral("1"), QStringLiteral("2") }));
}

TEST_F(NoticeStoreTest, AFailingPreferenceWriteDoesNotFailTheFetch)
{
    prefs->seed(QStringLiteral("notice_viewed_ids"), QStringList { QStringLiteral("99") });
    prefs->throwOnWriteFor.insert(QStringLiteral("notice_viewed_ids"));
    query.reply(QStringLiteral("notice.list"), noticeReply({ 1 }));
    NoticeStore store = makeStore();
    EXPECT_EQ(awaitVirtual(clock(), store.fetchNotices()).size(), 1);
}

class AnnouncementListTest : public NoticeStoreTest {
protected:
    AnnouncementListTest()
    {
        NoticeStore::Dependencies deps;
        deps.query = query.function();
        deps.preferences = fakePreferencesSource(prefs);
        store = std::make_unique<NoticeStore>(std::move(deps));
        SessionCache::Dependencies cacheDeps;
        cacheDeps.clock = &clock();
        cacheDeps.dropTwoFactorSession = [] {};
        cache = std::make_unique<SessionCache>(std::move(cacheDeps));
    }
    std::unique_ptr<AnnouncementListModel> makeModel()
    {
        AnnouncementListModel::Dependencies deps;
        deps.store = store.get();
        deps.cache = cache.get();
        deps.loadErrorText = [](std::exception_ptr) { return QStringLiteral("load failed"); };
        return std::make_unique<AnnouncementListModel>(std::move(deps));
    }
    QList<qint64> ids(const AnnouncementListModel& model) const
    {
        QList<qint64> out;
        for (const NoticeItem& n : model.notices())
            out << n.id;
        return out;
    }
    void cacheNotices(std::initializer_list<int> list)
    {
        Json items = Json::array();
        for (int id : list) {
            NoticeItem n;
            n.id = id;
            n.createdAt = QDateTime::fromMSecsSinceEpoch(1765929600000LL);
            items.push_back(n.toCacheJson());
        }
        cache->putAnnouncements(items);
    }

    std::unique_ptr<NoticeStore> store;
    std::unique_ptr<SessionCache> cache;
};

TEST_F(AnnouncementListTest, AFreshCachedListShowsWithoutARequest)
{
    cacheNotices({ 4, 5 });
    auto model = makeModel();
    awaitVirtual(clock(), model->load());
    EXPECT_EQ(ids(*model), (QList<qint64> { 4, 5 }));
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(query.count(QStringLiteral("notice.list")), 0);
}

// The refresh control: a notice posted since the list was cached shows without a restart.
TEST_F(AnnouncementListTest, ARefreshAsksTheServiceEvenWhileTheCacheIsFresh)
{
    cacheNotices({ 4 });
    query.reply(QStringLiteral("notice.list"), noticeReply({ 4, 9 }));
    auto model = makeModel();
    awaitVirtual(clock(), model->load());
    EXPECT_EQ(query.count(QStringLiteral("notice.list")), 0);
    QSignalSpy resets(model.get(), &QAbstractItemModel::modelReset);
    query.holdNext(QStringLiteral("notice.list"));
    Future<void> refreshing = toFuture(model->refresh());
    settle();
    EXPECT_TRUE(model->isBusy());
    EXPECT_EQ(resets.count(), 0) << "the cards shown stay while the service is asked";
    query.releaseAll();
    settle();
    ASSERT_TRUE(refreshing.isReady());
    EXPECT_FALSE(model->isBusy());
    EXPECT_EQ(query.count(QStringLiteral("notice.list")), 1);
    EXPECT_EQ(ids(*model), (QList<qint64> { 4, 9 }));
    EXPECT_EQ(model->data(model->index(1), AnnouncementListModel::KeyRole).toString(), QStringLiteral("announcement_notice_2"));
}

TEST_F(AnnouncementListTest, AStaleCachedListShowsAtOnceAndIsReplaced)
{
    cacheNotices({ 4 });
    advance(1h + 1s);
    query.reply(QStringLiteral("notice.list"), noticeReply({ 7, 8 }));
    query.holdNext(QStringLiteral("notice.list"));
    auto model = makeModel();
    Future<void> loading = toFuture(model->load());
    settle();
    EXPECT_EQ(ids(*model), (QList<qint64> { 4 }));
    EXPECT_FALSE(model->isLoading());
    query.releaseAll();
    settle();
    ASSERT_TRUE(loading.isReady());
    EXPECT_EQ(ids(*model), (QList<qint64> { 7, 8 }));
    EXPECT_EQ(query.count(QStringLiteral("notice.list")), 1);
    // The fetched list is what the cache holds now, fresh.
    ASSERT_TRUE(cache->announcements());
    EXPECT_EQ(cache->announcements()->size(), 2u);
}

TEST_F(AnnouncementListTest, AFailureWithNothingShownGivesTheErrorText)
{
    query.fail(QStringLiteral("notice.list"));
    auto model = makeModel();
    awaitVirtual(clock(), model->load());
    EXPECT_EQ(model->errorText(), QStringLiteral("load failed"));
    EXPECT_FALSE(model->isLoading());
}

TEST_F(AnnouncementListTest, AMalformedNoticeBesideAGoodOneLeavesTheGoodOneShown)
{
    query.reply(QStringLiteral("notice.list"),
        Json { { "items",
            Json::array(
                { Json { { "id", 7 }, { "title", nullptr }, { "content", { { "html", "<p>x</p>" } } }, { "created_at", "yesterday" } },
                    Json { { "id", 8 }, { "title", "Good" }, { "content", "Fine." }, { "created_at", 1765929600 } } }) } });
    auto model = makeModel();
    awaitVirtual(clock(), model->load());
    EXPECT_FALSE(model->errorText());
    EXPECT_EQ(ids(*model), (QList<qint64> { 7, 8 }));
}

TEST_F(AnnouncementListTest, AFailureWithNoticesShownKeepsThem)
{
    cacheNotices({ 4 });
    advance(1h + 1s);
    query.fail(QStringLiteral("notice.list"));
    auto model = makeModel();
    awaitVirtual(clock(), model->load());
    EXPECT_EQ(ids(*model), (QList<qint64> { 4 }));
    EXPECT_FALSE(model->errorText());
}

TEST_F(AnnouncementListTest, OnlyTheLatestOfTwoLoadsChangesTheList)
{
    query.reply(QStringLiteral("notice.list"), noticeReply({ 1 }));
    query.reply(QStringLiteral("notice.list"), noticeReply({ 2 }));
    query.holdNext(QStringLiteral("notice.list"));
    auto model = makeModel();
    Future<void> first = toFuture(model->load());
    Future<void> second = toFuture(model->load());
    settle();
    ASSERT_TRUE(second.isReady());
    query.releaseAll();
    settle();
    ASSERT_TRUE(first.isReady());
    EXPECT_EQ(ids(*model), (QList<qint64> { 2 }));
}

TEST_F(AnnouncementListTest, NewMeansDatedAndUnseenUntilMarked)
{
    prefs->seed(QStringLiteral("notice_viewed_ids"), QStringList { QStringLiteral("1") });
    Json reply = noticeReply({ 1, 2 });
    reply["items"].push_back({ { "id", 3 }, { "title", "undated" }, { "created_at", 0 } });
    query.reply(QStringLiteral("notice.list"), reply);
    auto model = makeModel();
    awaitVirtual(clock(), model->load());
    settle();
    const auto isNew = [&](int row) { return model->data(model->index(row), AnnouncementListModel::NewRole).toBool(); };
    EXPECT_FALSE(isNew(0));
    EXPECT_TRUE(isNew(1));
    EXPECT_FALSE(isNew(2));
    model->markSeen(2);
    settle();
    EXPECT_FALSE(isNew(1));
    EXPECT_EQ(stored(), (QStringList { QStringLiteral("1"), QStringLiteral("2") }));
}

} // namespace
