// The session cache in virtual time: age limits, the sweep, generation tokens, in-place
// wipes and guarded runs with rollback.

#include "app/storage/session_cache.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

namespace {

class SessionCacheTest : public VirtualTimeTest {
protected:
    SessionCacheTest()
    {
        SessionCache::Dependencies dependencies;
        dependencies.clock = &clock();
        dependencies.random = [this](qint64 bound) {
            bounds << bound;
            return nextRandom;
        };
        dependencies.dropTwoFactorSession = [this] { ++twoFactorDrops; };
        cache = std::make_unique<SessionCache>(std::move(dependencies));
    }

    qint64 nextRandom = 0;
    QList<qint64> bounds;
    int twoFactorDrops = 0;
    std::unique_ptr<SessionCache> cache;
};

const Json kUser { { "id", 1042 }, { "email", "ada@example.com" }, { "plan", { { "name", "pro" }, { "tags", { "a", "b" } } } } };

TEST_F(SessionCacheTest, UserInfoIsFreshForFiveMinutesInclusiveThenWipedInPlace)
{
    ASSERT_TRUE(cache->putUserInfo(kUser, cache->generation()));
    EXPECT_EQ(cache->userId(), QStringLiteral("1042"));
    advance(std::chrono::minutes(5));
    const std::shared_ptr<const Json> held = cache->userInfo();
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, kUser);
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(cache->userInfo(), nullptr);
    // The caller's pointer is the cache's object: it is emptied, not left behind.
    EXPECT_TRUE(held->empty());
}

struct AgeCase {
    const char* name;
    std::function<void(SessionCache&)> put;
    std::function<bool(SessionCache&)> isFresh;
    Duration limit;
};

void PrintTo(const AgeCase& row, std::ostream* out)
{
    *out << row.name;
}

class AgeLimits : public SessionCacheTest, public ::testing::WithParamInterface<AgeCase> { };

TEST_P(AgeLimits, AreInclusive)
{
    GetParam().put(*cache);
    advance(GetParam().limit);
    EXPECT_TRUE(GetParam().isFresh(*cache));
    advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(GetParam().isFresh(*cache));
}

INSTANTIATE_TEST_SUITE_P(Slots, AgeLimits,
    ::testing::Values(AgeCase { "subscription_url", [](SessionCache& c) { c.putSubscriptionUrl(QStringLiteral("https://s.example/a")); },
                          [](SessionCache& c) { return c.subscriptionUrl().has_value(); }, std::chrono::hours(12) },
        AgeCase { "announcements", [](SessionCache& c) { c.putAnnouncements(Json::array({ 1 })); },
            [](SessionCache& c) { return c.announcements() != nullptr; }, std::chrono::hours(1) },
        AgeCase { "invite",
            [](SessionCache& c) {
                c.putInviteInfo(Json { { "code", "x" } });
            },
            [](SessionCache& c) { return !c.inviteInfoExpired(); }, std::chrono::minutes(10) },
        AgeCase { "subscription_info",
            [](SessionCache& c) { c.putSubscriptionInfo(SessionCache::SubscriptionInfo(std::make_shared<Json>(Json::object()))); },
            [](SessionCache& c) { return !c.subscriptionInfoExpired(); }, std::chrono::minutes(5) },
        AgeCase { "nodes_default_ttl_when_jitter_is_lowest", [](SessionCache& c) { c.putNodes(QStringList { QStringLiteral("n") }); },
            [](SessionCache& c) { return c.nodes<QStringList>().has_value(); }, std::chrono::minutes(24) }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionCacheTest, TheTimeToLiveIsDrawnBetweenTwentyFourAndThirtySixMinutes)
{
    nextRandom = 0;
    cache->putNodes(QStringList());
    EXPECT_EQ(cache->nodesTtl(), Duration(1440000));
    nextRandom = 720000;
    cache->putNodes(QStringList());
    EXPECT_EQ(cache->nodesTtl(), Duration(2160000));
    EXPECT_EQ(bounds, (QList<qint64> { 720000, 720000 }));
}

// Each store draws its own lifetime, and freshness follows the one drawn, not the shortest.
TEST_F(SessionCacheTest, NodesAndTheBodyStayFreshForTheLifetimeDrawnAtTheirStore)
{
    nextRandom = 720000;
    cache->putNodes(QStringList { QStringLiteral("n") });
    cache->putSubscriptionBody(QStringLiteral("body"));
    advance(std::chrono::minutes(36));
    EXPECT_TRUE(cache->nodes<QStringList>().has_value());
    EXPECT_FALSE(cache->nodesExpired());
    EXPECT_EQ(cache->subscriptionBody(), QStringLiteral("body"));
    advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(cache->nodes<QStringList>().has_value());
    EXPECT_TRUE(cache->nodesExpired());
    EXPECT_EQ(cache->subscriptionBody(), std::nullopt);

    nextRandom = 360000;
    cache->putNodes(QStringList { QStringLiteral("m") });
    advance(std::chrono::minutes(30));
    EXPECT_TRUE(cache->nodes<QStringList>().has_value());
    advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(cache->nodes<QStringList>().has_value());
}

// The cache keeps the node list without knowing the node records: what goes in comes out, read
// as the type it was stored as.
TEST_F(SessionCacheTest, TheNodeListComesBackAsItWasHandedIn)
{
    const QStringList list { QStringLiteral("a"), QStringLiteral("b") };
    cache->putNodes(list);
    EXPECT_EQ(cache->nodes<QStringList>(), list);
    EXPECT_EQ(cache->nodesAnyAge<QStringList>(), list);
    EXPECT_THROW(cache->nodes<QList<int>>(), SessionCacheTypeError);
    cache->clearNodes();
    EXPECT_EQ(cache->nodesAnyAge<QStringList>(), std::nullopt);
    EXPECT_TRUE(cache->nodesExpired());
}

TEST_F(SessionCacheTest, ASubscriptionUrlTooOldIsDropped)
{
    cache->putSubscriptionUrl(QStringLiteral("https://s.example/a"));
    advance(std::chrono::hours(12) + std::chrono::seconds(1));
    EXPECT_EQ(cache->subscriptionUrl(), std::nullopt);
    // Dropped, not only hidden: moving the clock back does not bring it back.
    clock().setWallTime(clock().wallNow().addSecs(-3600 * 13));
    EXPECT_EQ(cache->subscriptionUrl(), std::nullopt);
}

TEST_F(SessionCacheTest, TheBodyBelongsToItsUrlAndANotModifiedAnswerKeepsItFresh)
{
    nextRandom = 360000; // a 30 minute time-to-live
    cache->putSubscriptionBody(QStringLiteral("body"), std::nullopt, QStringLiteral("https://s.example/a"), QStringLiteral("\"v1\""));
    EXPECT_EQ(cache->subscriptionBodyFor(QStringLiteral("https://s.example/b")), std::nullopt);
    EXPECT_EQ(cache->subscriptionBody(), QStringLiteral("body"));
    EXPECT_EQ(cache->subscriptionEtagFor(QStringLiteral("https://s.example/a")), QStringLiteral("\"v1\""));
    advance(std::chrono::minutes(31));
    EXPECT_EQ(cache->subscriptionBody(), std::nullopt);
    cache->touchSubscriptionBody(QStringLiteral("https://s.example/b"));
    EXPECT_EQ(cache->subscriptionBody(), std::nullopt);
    cache->touchSubscriptionBody(QStringLiteral("https://s.example/a"));
    EXPECT_EQ(cache->subscriptionBodyFor(QStringLiteral("https://s.example/a")), QStringLiteral("body"));
}

// A raw source is its prefix and the body itself: the cache keeps that text once, and the body
// reads as itself whatever later becomes of the URL that holds it.
TEST_F(SessionCacheTest, ABodyThatIsTheUrlsTailStaysItselfWhateverBecomesOfTheUrl)
{
    const QString content = QStringLiteral("c3M6Ly9ZMmhoWTJoaE1qQTZjSGRBYUM1bGVHRnRjR3hsT2pFPQ==");
    const QString source = QStringLiteral("tarn-v2-raw://") + content;
    const QString link = QStringLiteral("ss://Y2hhY2hhMjA6cHc@h.example:1#A");
    const QString other = QStringLiteral("https://s.example/other");
    const struct {
        const char* name;
        std::function<void(SessionCache&)> steps;
        std::optional<QString> body;
        std::optional<QString> url;
    } cases[] = {
        { "the URL, then its tail",
            [&](SessionCache& c) {
                c.putSubscriptionUrl(source);
                c.putSubscriptionBody(content);
            },
            content, source },
        { "the tail, then its URL",
            [&](SessionCache& c) {
                c.putSubscriptionBody(content);
                c.putSubscriptionUrl(source);
            },
            content, source },
        { "then the URL replaced",
            [&](SessionCache& c) {
                c.putSubscriptionUrl(source);
                c.putSubscriptionBody(content);
                c.putSubscriptionUrl(other);
            },
            content, other },
        { "then the same URL again",
            [&](SessionCache& c) {
                c.putSubscriptionUrl(source);
                c.putSubscriptionBody(content);
                c.putSubscriptionUrl(QString(source));
            },
            content, source },
        { "then the URL cleared",
            [&](SessionCache& c) {
                c.putSubscriptionUrl(source);
                c.putSubscriptionBody(content);
                c.clearSubscriptionUrl();
            },
            content, std::nullopt },
        { "then the URL too old",
            [&](SessionCache& c) {
                c.putSubscriptionUrl(source);
                c.putSubscriptionBody(content);
                advance(std::chrono::hours(12) + std::chrono::seconds(1));
                (void)c.subscriptionUrl();
            },
            content, std::nullopt },
        { "then the body cleared",
            [&](SessionCache& c) {
                c.putSubscriptionUrl(source);
                c.putSubscriptionBody(content);
                c.clearSubscriptionBody();
            },
            std::nullopt, source },
        { "then another body",
            [&](SessionCache& c) {
                c.putSubscriptionUrl(source);
                c.putSubscriptionBody(content);
                c.putSubscriptionBody(QStringLiteral("x"));
            },
            QStringLiteral("x"), source },
        { "a share link, its own content, then replaced",
            [&](SessionCache& c) {
                c.putSubscriptionUrl(link);
                c.putSubscriptionBody(link);
                c.putSubscriptionUrl(other);
            },
            link, other },
        { "a body that only ends like the URL's start",
            [&](SessionCache& c) {
                c.putSubscriptionUrl(source);
                c.putSubscriptionBody(QStringLiteral("tarn"));
            },
            QStringLiteral("tarn"), source },
        { "an empty body",
            [&](SessionCache& c) {
                c.putSubscriptionUrl(source);
                c.putSubscriptionBody(QString());
            },
            QString(), source },
    };
    for (const auto& c : cases) {
        cache->resetAll();
        c.steps(*cache);
        EXPECT_EQ(cache->subscriptionBodyAnyAge(), c.body) << c.name;
        EXPECT_EQ(cache->subscriptionUrl(), c.url) << c.name;
    }

    // Its age and its etag are the body's own.
    cache->resetAll();
    nextRandom = 360000; // a 30 minute time-to-live
    cache->putSubscriptionUrl(source);
    cache->putSubscriptionBody(content, std::nullopt, QStringLiteral("key"), QStringLiteral("\"v1\""));
    EXPECT_EQ(cache->subscriptionBodyFor(QStringLiteral("key")), content);
    EXPECT_EQ(cache->subscriptionEtagFor(QStringLiteral("key")), QStringLiteral("\"v1\""));
    advance(std::chrono::minutes(31));
    EXPECT_EQ(cache->subscriptionBody(), std::nullopt);
    EXPECT_EQ(cache->subscriptionEtagFor(QStringLiteral("key")), std::nullopt);
    EXPECT_EQ(cache->subscriptionUrl(), source);
}

TEST_F(SessionCacheTest, TheSweepDropsWhatIsTooOldAndLeavesTheRest)
{
    cache->putUserInfo(kUser, cache->generation());
    cache->putDevices(Json::array({ "d1" }), 3);
    cache->putAnnouncements(Json::array({ 1 }));
    cache->putInviteInfo(Json { { "code", "x" } });
    cache->putSubscriptionUrl(QStringLiteral("u"));
    cache->putAirportConfig(Json { { "tenant", "t" } });
    const std::shared_ptr<const Json> invite = cache->inviteInfo();
    advance(std::chrono::minutes(10));
    EXPECT_EQ(cache->devices(), nullptr);
    EXPECT_TRUE(cache->inviteInfoExpired() == false); // exactly 10 min: still fresh at the sweep
    advance(std::chrono::minutes(10));
    EXPECT_EQ(cache->inviteInfo(), nullptr);
    EXPECT_TRUE(invite->empty());
    EXPECT_NE(cache->announcements(), nullptr);
    EXPECT_EQ(cache->userId(), QStringLiteral("1042"));
    EXPECT_NE(cache->airportConfig(), nullptr);
    advance(std::chrono::minutes(50));
    EXPECT_EQ(cache->announcements(), nullptr);
    EXPECT_EQ(cache->subscriptionUrl(), QStringLiteral("u"));
}

TEST_F(SessionCacheTest, AResetAdvancesTheGenerationAndOldTokensStoreNothing)
{
    const int token = cache->generation();
    auto reply = std::make_shared<Json>(Json { { "plan", { { "name", "pro" } } } });
    cache->putSubscriptionInfo(SessionCache::SubscriptionInfo(reply), token);
    cache->putAirportConfig(Json { { "tenant", "t" } });
    cache->putAnnouncements(Json::array({ 1 }));
    cache->putCaps(Json { { "send_verify", true } }, token);
    EXPECT_EQ(cache->invalidate(), token + 1);
    EXPECT_EQ(twoFactorDrops, 1);
    EXPECT_TRUE(reply->empty()); // the caller's own reply object is wiped
    EXPECT_FALSE(cache->putUserInfo(kUser, token));
    EXPECT_EQ(cache->userInfo(), nullptr);
    EXPECT_FALSE(cache->putUserId(QStringLiteral("u1"), token));
    EXPECT_FALSE(cache->capFlag(QStringLiteral("send_verify")));
    EXPECT_TRUE(cache->putSubscriptionInfo(SessionCache::SubscriptionInfo(std::any(42)))); // no token: stored anyway
    EXPECT_NE(cache->airportConfig(), nullptr);
    EXPECT_NE(cache->announcements(), nullptr);
    EXPECT_THROW(cache->checkGeneration(token), SessionCacheStale);
    cache->checkGeneration(token + 1);

    clock().setWallTime(clock().wallNow().addDays(7));
    EXPECT_NE(cache->airportConfig(), nullptr);
    cache->clearEverything();
    EXPECT_EQ(cache->airportConfig(), nullptr);
    EXPECT_EQ(cache->generation(), token + 2);
    EXPECT_EQ(twoFactorDrops, 2);
}

TEST_F(SessionCacheTest, UserIdsAndFlagsAreChecked)
{
    const int token = cache->generation();
    for (const char* unusable : { "", "0", "NULL", "False", "none", "a\x01" })
        EXPECT_FALSE(cache->putUserId(QString::fromLatin1(unusable), token)) << unusable;
    EXPECT_FALSE(cache->putUserId(QString(513, QLatin1Char('a')), token));
    EXPECT_TRUE(cache->putUserId(QStringLiteral("  u-7 "), token));
    EXPECT_EQ(cache->userId(), QStringLiteral("u-7"));

    EXPECT_FALSE(cache->capFlag(QStringLiteral("send_verify")));
    EXPECT_THROW(cache->putCaps(Json { { "_v", "2" }, { "order_cancel", true } }, token), SessionCacheTypeError);
    EXPECT_TRUE(cache->capFlag(QStringLiteral("order_cancel"))); // the copy stays stored
    cache->putCaps(Json { { "_v", 2 }, { "coupon_check", "yes" } }, token);
    EXPECT_FALSE(cache->capFlag(QStringLiteral("change_pwd")));
    EXPECT_THROW(cache->capFlag(QStringLiteral("coupon_check")), SessionCacheTypeError);
}

TEST(SessionCacheWipe, ClearsNestedMapsAndListsInPlace)
{
    Json value { { "a", { { "b", { 1, { { "c", 2 } } } } } }, { "d", "text" } };
    SessionCache::wipe(value);
    EXPECT_TRUE(value.empty());
    Json list = Json::array({ Json::object({ { "k", 1 } }), "x" });
    SessionCache::wipe(list);
    EXPECT_TRUE(list.empty());
}

// --- guarded runs ----------------------------------------------------------------------------

class GuardedRuns : public SessionCacheTest {
protected:
    QStringList writes;
    QString stored = QStringLiteral("old");

    std::function<Future<QString>()> reader()
    {
        return [this] { return Future<QString>::ready(stored); };
    }
    std::function<Future<void>(const QString&)> writer()
    {
        return [this](const QString& value) {
            writes << value;
            stored = value;
            return Future<void>::ready();
        };
    }
};

TEST_F(GuardedRuns, CommitForTheSessionThatAsked)
{
    const Future<void> run = cache->guardedRunValue<QString>(cache->generation(), reader(), QStringLiteral("new"), writer());
    ASSERT_TRUE(run.isReady());
    EXPECT_FALSE(run.hasError());
    EXPECT_EQ(stored, QStringLiteral("new"));
}

TEST_F(GuardedRuns, AStaleTokenFailsBeforeReading)
{
    const int token = cache->invalidate() - 1;
    bool read = false;
    const Future<void> run = cache->guardedRunValue<QString>(
        token,
        [&read] {
            read = true;
            return Future<QString>::ready(QString());
        },
        QStringLiteral("new"), writer());
    ASSERT_TRUE(run.isReady());
    EXPECT_THROW(run.result(), SessionCacheStale);
    EXPECT_FALSE(read);
    EXPECT_TRUE(writes.isEmpty());
}

TEST_F(GuardedRuns, ALogoutDuringTheReadFailsBeforeAnythingIsWritten)
{
    Completer<QString> pending;
    const Future<void> run = cache->guardedRunValue<QString>(
        cache->generation(), [pending] { return pending.future(); }, QStringLiteral("new"), writer());
    cache->invalidate();
    pending.complete(QStringLiteral("old"));
    EXPECT_THROW(run.result(), SessionCacheStale);
    EXPECT_TRUE(writes.isEmpty());
}

TEST_F(GuardedRuns, ALogoutDuringTheWriteWritesTheSnapshotBack)
{
    Completer<void> writing;
    bool first = true;
    const Future<void> run = cache->guardedRunValue<QString>(
        cache->generation(), reader(), QStringLiteral("new"), [this, &first, writing](const QString& value) {
            writes << value;
            if (first) {
                first = false;
                return writing.future();
            }
            return Future<void>::ready();
        });
    cache->invalidate();
    writing.complete();
    EXPECT_THROW(run.result(), SessionCacheStale);
    EXPECT_EQ(writes, (QStringList { QStringLiteral("new"), QStringLiteral("old") }));
}

TEST_F(GuardedRuns, AFailingCheckpointRollsBack)
{
    int checks = 0;
    const Future<void> run = cache->guardedRunValue<QString>(cache->generation(), reader(), QStringLiteral("new"), writer(), [&checks] {
        if (++checks == 3)
            throw AppError(QStringLiteral("aborted"), QStringLiteral("checkpoint refused"));
    });
    ASSERT_TRUE(run.isReady());
    EXPECT_THROW(run.result(), AppError);
    EXPECT_EQ(writes, (QStringList { QStringLiteral("new"), QStringLiteral("old") }));
    EXPECT_EQ(stored, QStringLiteral("old"));
}

TEST_F(GuardedRuns, RunOneAfterTheOtherEvenWhenTheFirstFails)
{
    Completer<QString> firstRead;
    QStringList order;
    const Future<void> first = cache->guardedRun<QString>(
        cache->generation(),
        [firstRead, &order] {
            order << QStringLiteral("read 1");
            return firstRead.future();
        },
        [](const QString&) -> QString { throw AppError(QStringLiteral("x"), QStringLiteral("make failed")); }, writer());
    const Future<void> second = cache->guardedRunValue<QString>(
        cache->generation(),
        [&order, this] {
            order << QStringLiteral("read 2");
            return Future<QString>::ready(stored);
        },
        QStringLiteral("second"), writer());
    EXPECT_EQ(order, QStringList { QStringLiteral("read 1") });
    EXPECT_FALSE(second.isReady());
    firstRead.complete(QStringLiteral("old"));
    EXPECT_TRUE(first.hasError());
    ASSERT_TRUE(second.isReady());
    EXPECT_FALSE(second.hasError());
    EXPECT_EQ(order, (QStringList { QStringLiteral("read 1"), QStringLiteral("read 2") }));
    EXPECT_EQ(stored, QStringLiteral("second"));
}

} // namespace
