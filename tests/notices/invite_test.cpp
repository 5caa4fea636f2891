// The invite figures, the panel family, the registration link, the root shell's preloads and
// the invite page's load and code generation.

#include "app/storage/session_cache.h"
#include "app/support/invite_info.h"
#include "app/support/invite_page_model.h"
#include "app/support/notice_store.h"
#include "app/support/page_data_preloads.h"
#include "tests/notices/notices_test_support.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace std::chrono_literals;

namespace {

void inviteTestSettle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

struct Normalization {
    const char* name;
    const char* reply;
    const char* record; // empty: a type error
};

class InviteNormalization : public ::testing::TestWithParam<Normalization> { };

TEST_P(InviteNormalization, MakesTheRecord)
{
    const Normalization n = GetParam();
    const Json reply = Json::parse(n.reply);
    if (std::string(n.record).empty()) {
        EXPECT_THROW(normalizeInviteInfo(reply), InviteFormatError);
        return;
    }
    EXPECT_EQ(normalizeInviteInfo(reply).dump(), std::string(n.record));
}

INSTANTIATE_TEST_SUITE_P(Invites, InviteNormalization,
    ::testing::Values(Normalization { "codes_first", R"({"codes": ["A1", "B2"], "code": "Z9", "count": 3, "commission": 12.5})",
                          R"({"invite_num":3,"payback_sum":12.5,"code":"A1"})" },
        Normalization { "empty_codes", R"({"codes": [], "code": "Z9"})", R"({"invite_num":0,"payback_sum":0.0,"code":"Z9"})" },
        Normalization { "no_code", R"({"code": null})", R"({"invite_num":0,"payback_sum":0.0,"code":""})" },
        Normalization { "panel_names", R"({"invite_num": 5, "payback_sum": 7})", R"({"invite_num":5,"payback_sum":7.0,"code":""})" },
        Normalization { "null_count_falls_back", R"({"count": null, "invite_num": 2})", R"({"invite_num":2,"payback_sum":0.0,"code":""})" },
        Normalization { "numeric_code", R"({"codes": [1234]})", R"({"invite_num":0,"payback_sum":0.0,"code":"1234"})" },
        Normalization { "count_as_text", R"({"count": "5"})", "" }, Normalization { "count_fraction", R"({"invite_num": 1.5})", "" },
        Normalization { "commission_as_text", R"({"commission": "3"})", "" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PanelType, IsTheV2boardFamilyOnlyByName)
{
    for (const char* name : { "V2Board", "xboard", "xboard-pro", "my-v2board" })
        EXPECT_EQ(classifyPanelType(QString::fromLatin1(name)), PanelType::v2boardFamily) << name;
    for (const char* name : { "sspanel", "SSPanel", "metron", "", "v2" })
        EXPECT_EQ(classifyPanelType(QString::fromLatin1(name)), PanelType::ssPanelMetron) << name;
}

TEST(InviteLink, IsTheDomainThenTheRegistrationRoute)
{
    EXPECT_EQ(inviteLinkFor(QStringLiteral(" https://www.velmora.app/ "), QStringLiteral("A1")),
        QStringLiteral("https://www.velmora.app/#/auth/register?code=A1"));
    EXPECT_EQ(inviteLinkFor(QStringLiteral("https://www.velmora.app"), QStringLiteral("A1")),
        QStringLiteral("https://www.velmora.app/#/auth/register?code=A1"));
    EXPECT_EQ(inviteLinkFor(std::nullopt, QStringLiteral("A1")), QString());
    EXPECT_EQ(inviteLinkFor(QStringLiteral("https://www.velmora.app/"), QString()), QString());
    // A code cannot add parameters to the link or end its query.
    EXPECT_EQ(inviteLinkFor(QStringLiteral("https://www.velmora.app"), QStringLiteral("A 1&ref=x#y")),
        QStringLiteral("https://www.velmora.app/#/auth/register?code=A%201%26ref%3Dx%23y"));
}

TEST(InviteFigures, ReadTheRecordLeniently)
{
    const InviteFigures f = InviteFigures::fromRecord(Json::parse(R"({"invite_num": "4", "payback_sum": "2.5", "code": {"code": "C7"}})"));
    EXPECT_EQ(f.inviteCount, 4);
    EXPECT_DOUBLE_EQ(f.commission, 2.5);
    EXPECT_EQ(f.code, QStringLiteral("C7"));
    const InviteFigures none = InviteFigures::fromRecord(Json::parse(R"({"invite_num": "x"})"));
    EXPECT_EQ(none.inviteCount, 0);
    EXPECT_EQ(none.code, QString());
}

TEST(Commission, RoundsHalfAwayFromZero)
{
    EXPECT_EQ(formatCommission(12.5), QStringLiteral("¥13"));
    EXPECT_EQ(formatCommission(12.4), QStringLiteral("¥12"));
    EXPECT_EQ(formatCommission(0), QStringLiteral("¥0"));
    EXPECT_EQ(formatCommission(-0.4), QStringLiteral("¥0"));
}

TEST(GeneratedCode, MustBeText)
{
    EXPECT_EQ(generatedInviteCode(Json::parse(R"({"code": "N1"})")), QStringLiteral("N1"));
    EXPECT_EQ(generatedInviteCode(Json::parse(R"({"code": null})")), QString());
    EXPECT_THROW(generatedInviteCode(Json::parse(R"({"code": 5})")), InviteFormatError);
}

class InvitePageModelTest : public VirtualTimeTest {
protected:
    InvitePageModelTest()
    {
        SessionCache::Dependencies cacheDeps;
        cacheDeps.clock = &clock();
        cacheDeps.dropTwoFactorSession = [] {};
        cache = std::make_unique<SessionCache>(std::move(cacheDeps));
    }
    std::unique_ptr<InvitePageModel> makeModel()
    {
        InvitePageModel::Dependencies deps;
        deps.query = query.function();
        deps.cache = cache.get();
        deps.inviteBaseUrl = [this] { return domain; };
        deps.panelType = [this] { return panel; };
        deps.loadErrorText = [](std::exception_ptr) { return QStringLiteral("no figures"); };
        deps.console = [this](const QString& line) { console << line; };
        return std::make_unique<InvitePageModel>(std::move(deps));
    }
    static Json info(const char* code, int count = 3)
    {
        return Json { { "codes", Json::array({ code }) }, { "count", count }, { "commission", 12.5 } };
    }

    ScriptedQuery query;
    std::unique_ptr<SessionCache> cache;
    std::optional<QString> domain = QStringLiteral("https://www.velmora.app/");
    PanelType panel = PanelType::v2boardFamily;
    QStringList console;
};

TEST_F(InvitePageModelTest, LoadsShowsAndCachesTheFigures)
{
    query.reply(QStringLiteral("invite.info"), info("A1"));
    auto model = makeModel();
    EXPECT_TRUE(model->loading());
    awaitVirtual(clock(), model->loadInviteInfo());
    EXPECT_FALSE(model->loading());
    EXPECT_EQ(model->inviteCount(), 3);
    EXPECT_DOUBLE_EQ(model->commission(), 12.5);
    EXPECT_EQ(model->inviteCode(), QStringLiteral("A1"));
    EXPECT_EQ(model->inviteLink(), QStringLiteral("https://www.velmora.app/#/auth/register?code=A1"));
    ASSERT_TRUE(cache->inviteInfo());
    EXPECT_EQ(cache->inviteInfo()->dump(), R"({"invite_num":3,"payback_sum":12.5,"code":"A1"})");
}

TEST_F(InvitePageModelTest, WithinTenMinutesTheCachedRecordServesAlone)
{
    query.reply(QStringLiteral("invite.info"), info("A1", 3));
    query.reply(QStringLiteral("invite.info"), info("A1", 4));
    awaitVirtual(clock(), makeModel()->loadInviteInfo());
    advance(9min);
    auto second = makeModel();
    awaitVirtual(clock(), second->loadInviteInfo());
    EXPECT_EQ(query.count(QStringLiteral("invite.info")), 1);
    EXPECT_EQ(second->inviteCount(), 3);
    advance(2min);
    query.holdNext(QStringLiteral("invite.info"));
    auto third = makeModel();
    Future<void> loading = toFuture(third->loadInviteInfo());
    inviteTestSettle();
    // The older record shows at once, without the spinner, while it is asked again.
    EXPECT_FALSE(third->loading());
    EXPECT_EQ(third->inviteCount(), 3);
    query.releaseAll();
    inviteTestSettle();
    ASSERT_TRUE(loading.isReady());
    EXPECT_EQ(third->inviteCount(), 4);
    EXPECT_EQ(query.count(QStringLiteral("invite.info")), 2);
}

TEST_F(InvitePageModelTest, AFailureShowsTheErrorOnlyWithoutACachedRecord)
{
    query.fail(QStringLiteral("invite.info"));
    auto model = makeModel();
    awaitVirtual(clock(), model->loadInviteInfo());
    EXPECT_EQ(model->errorText(), QStringLiteral("no figures"));
    ASSERT_EQ(console.size(), 1);
    EXPECT_TRUE(console[0].startsWith(QStringLiteral("[InvitePageNew] Load error: ")));

    cache->putInviteInfo(normalizeInviteInfo(info("A1")));
    advance(11min);
    auto cached = makeModel();
    awaitVirtual(clock(), cached->loadInviteInfo());
    EXPECT_FALSE(cached->errorText());
    EXPECT_EQ(cached->inviteCode(), QStringLiteral("A1"));
}

TEST_F(InvitePageModelTest, AWronglyTypedReplyFailsTheLoad)
{
    query.reply(QStringLiteral("invite.info"), Json { { "count", "5" } });
    auto model = makeModel();
    awaitVirtual(clock(), model->loadInviteInfo());
    EXPECT_EQ(model->errorText(), QStringLiteral("no figures"));
}

TEST_F(InvitePageModelTest, NoDomainOrNoCodeMeansNoLink)
{
    domain.reset();
    query.reply(QStringLiteral("invite.info"), info("A1"));
    auto model = makeModel();
    awaitVirtual(clock(), model->loadInviteInfo());
    EXPECT_EQ(model->inviteLink(), QString());
    domain = QStringLiteral("https://www.velmora.app");
    cache->clearInviteInfo();
    query.reply(QStringLiteral("invite.info"), Json { { "code", nullptr } });
    awaitVirtual(clock(), model->loadInviteInfo());
    EXPECT_EQ(model->inviteLink(), QString());
}

TEST_F(InvitePageModelTest, AGeneratedCodeIsFetchedAndShown)
{
    query.reply(QStringLiteral("invite.info"), info("A1"));
    query.reply(QStringLiteral("invite.info"), info("N1"));
    query.reply(QStringLiteral("invite.generate"), Json { { "code", "N1" } });
    auto model = makeModel();
    awaitVirtual(clock(), model->loadInviteInfo());
    QSignalSpy finished(model.get(), &InvitePageModel::generationFinished);
    query.holdNext(QStringLiteral("invite.generate"));
    Future<void> generating = toFuture(model->generateInviteCode());
    inviteTestSettle();
    EXPECT_TRUE(model->generating());
    // A second tap while it runs does nothing.
    awaitVirtual(clock(), model->generateInviteCode());
    EXPECT_EQ(query.count(QStringLiteral("invite.generate")), 1);
    query.releaseAll();
    inviteTestSettle();
    ASSERT_TRUE(generating.isReady());
    EXPECT_FALSE(model->generating());
    EXPECT_EQ(model->inviteCode(), QStringLiteral("N1"));
    EXPECT_EQ(query.count(QStringLiteral("invite.info")), 2);
    ASSERT_EQ(finished.size(), 1);
    EXPECT_TRUE(finished[0][0].toBool());
}

TEST_F(InvitePageModelTest, GenerationReportsAnEmptyCodeAndErrors)
{
    query.reply(QStringLiteral("invite.info"), info("A1"));
    query.reply(QStringLiteral("invite.generate"), Json { { "code", "" } });
    auto model = makeModel();
    awaitVirtual(clock(), model->loadInviteInfo());
    QSignalSpy finished(model.get(), &InvitePageModel::generationFinished);
    awaitVirtual(clock(), model->generateInviteCode());
    ASSERT_EQ(finished.size(), 1);
    EXPECT_FALSE(finished[0][0].toBool());
    EXPECT_EQ(finished[0][1].toString(), QString());
    EXPECT_EQ(model->inviteCode(), QStringLiteral("A1"));

    query.fail(QStringLiteral("invite.generate"), "quota reached");
    awaitVirtual(clock(), model->generateInviteCode());
    ASSERT_EQ(finished.size(), 2);
    EXPECT_FALSE(finished[1][0].toBool());
    EXPECT_TRUE(finished[1][1].toString().contains(QStringLiteral("quota reached")));
    EXPECT_FALSE(model->generating());
}

TEST_F(InvitePageModelTest, AnSsPanelNeverGenerates)
{
    panel = PanelType::ssPanelMetron;
    auto model = makeModel();
    EXPECT_FALSE(model->supportsGeneration());
    awaitVirtual(clock(), model->generateInviteCode());
    EXPECT_EQ(query.count(QStringLiteral("invite.generate")), 0);
}

TEST_F(InvitePageModelTest, TheInvitePreloadKeepsOnlyTheAskingSessionsFigures)
{
    query.reply(QStringLiteral("invite.info"), info("A1"));
    awaitVirtual(clock(), PageDataPreloads::inviteInfo(query.function(), cache.get()));
    ASSERT_TRUE(cache->inviteInfo());
    EXPECT_EQ((*cache->inviteInfo())["code"], Json("A1"));

    cache->clearInviteInfo();
    query.holdNext(QStringLiteral("invite.info"));
    Future<void> preload = toFuture(PageDataPreloads::inviteInfo(query.function(), cache.get()));
    inviteTestSettle();
    cache->invalidate();
    query.releaseAll();
    inviteTestSettle();
    ASSERT_TRUE(preload.isReady());
    EXPECT_FALSE(cache->inviteInfo());
}

TEST_F(InvitePageModelTest, TheNoticePreloadFillsTheAnnouncementSlot)
{
    auto prefs = std::make_shared<FakePreferencesStore>();
    NoticeStore::Dependencies deps;
    deps.query = query.function();
    deps.preferences = fakePreferencesSource(prefs);
    NoticeStore store(std::move(deps));
    query.reply(
        QStringLiteral("notice.list"), Json { { "items", Json::array({ Json { { "id", 9 }, { "title", "<script>x</script>T" } } }) } });
    awaitVirtual(clock(), PageDataPreloads::notices(&store, cache.get()));
    ASSERT_TRUE(cache->announcements());
    ASSERT_EQ(cache->announcements()->size(), 1u);
    EXPECT_EQ((*cache->announcements())[0]["title"], Json("T"));
}

} // namespace
