#include "app/runtime/app_error.h"
#include "app/startup/desktop/update_service.h"
#include "tests/support/drive.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

bool onlyDownloadHost(const QString& url)
{
    return url == u"https://download.example/app.deb"_s || url == u"https://download.example/app-2.deb"_s;
}

TEST(VersionCode, ReadsMajorMinorPatchWithinTheirBounds)
{
    EXPECT_EQ(versionCodeOf(u"1.2.40"_s), 10240);
    EXPECT_EQ(versionCodeOf(u" 2.0.1-beta "_s), 20001);
    EXPECT_EQ(versionCodeOf(u"999.99.99"_s), 9999999);
    EXPECT_EQ(versionCodeOf(u"1000.0.0"_s), 10240);
    EXPECT_EQ(versionCodeOf(u"1.100.0"_s), 10240);
    EXPECT_EQ(versionCodeOf(u"1.2"_s), 10240);
    EXPECT_EQ(versionCodeOf(u"v1.2.3"_s), 10240);
    EXPECT_EQ(versionCodeOf(QString()), 10240);
}

TEST(UpdateInfoReply, LinksFailingTheFilterAreDroppedAndNoLinkMeansNoUpdate)
{
    const Json reply = Json::parse(R"({"has_update": true, "force_update": true, "latest_version": "1.3.0", "release_notes": "notes",
        "download_urls": [{"name": "Deb", "url": "https://download.example/app.deb"}, "not an object",
                          {"name": "Evil", "url": "http://download.example/app.deb"}, {"url": "https://download.example/app-2.deb"}]})");
    const UpdateInfo info = UpdateInfo::fromJson(reply, onlyDownloadHost);
    EXPECT_TRUE(info.hasUpdate);
    EXPECT_TRUE(info.force);
    EXPECT_EQ(info.latestVersion, u"1.3.0"_s);
    ASSERT_EQ(info.links.size(), 2);
    EXPECT_EQ(info.links[0], (UpdateDownloadLink { u"Deb"_s, u"https://download.example/app.deb"_s }));
    EXPECT_EQ(info.links[1].name, QString());
    EXPECT_EQ(info.platform, u"linux"_s);

    const UpdateInfo empty
        = UpdateInfo::fromJson(Json::parse(R"({"has_update": true, "force_update": true, "download_urls": []})"), onlyDownloadHost);
    EXPECT_FALSE(empty.hasUpdate);
    EXPECT_FALSE(empty.force);
    const UpdateInfo notTrue = UpdateInfo::fromJson(
        Json::parse(R"({"has_update": "true", "download_urls": [{"url": "https://download.example/app.deb"}]})"), onlyDownloadHost);
    EXPECT_FALSE(notTrue.hasUpdate);
}

class UpdateServiceTest : public VirtualTimeTest {
protected:
    UpdateService make()
    {
        UpdateService::Dependencies d;
        d.query = [this](QString op, Json params) -> QCoro::Task<Json> {
            sent.push_back({ op, params });
            if (failQuery)
                throw AppError(u"network"_s, u"unreachable"_s);
            co_return reply;
        };
        d.appVersion = [] { return Future<QString>::ready(u"1.2.40"_s); };
        d.osVersion = [] { return u"Debian \"GNU\"/Linux 12 (bookworm)"_s; };
        d.preferences = fakePreferencesSource(store);
        d.acceptLink = onlyDownloadHost;
        d.clock = &clock();
        return UpdateService(std::move(d));
    }

    std::shared_ptr<FakePreferencesStore> store = std::make_shared<FakePreferencesStore>();
    std::vector<std::pair<QString, Json>> sent;
    Json reply = Json::object();
    bool failQuery = false;
};

TEST_F(UpdateServiceTest, TheCheckSendsPlatformVersionCodeAndTheCleanedOsVersion)
{
    reply = Json::parse(R"({"has_update": true, "download_urls": [{"name": "Deb", "url": "https://download.example/app.deb"}]})");
    UpdateService service = make();
    const std::optional<UpdateInfo> info = drive(clock(), service.checkUpdate());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, u"app.check_update"_s);
    EXPECT_EQ(sent[0].second, Json::parse(R"({"platform": "linux", "version_code": 10240, "os_version": "Debian GNU/Linux 12 bookworm"})"));
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->hasUpdate);
    EXPECT_FALSE(info->force);
}

TEST_F(UpdateServiceTest, AFailedCheckAnswersNothing)
{
    failQuery = true;
    UpdateService service = make();
    EXPECT_FALSE(drive(clock(), service.checkUpdate()).has_value());
}

TEST_F(UpdateServiceTest, ALaterHoldsAutomaticPromptsBackFor24Hours)
{
    UpdateService service = make();
    EXPECT_TRUE(drive(clock(), service.shouldPrompt()));
    drive(clock(), service.recordSkip());
    EXPECT_EQ(store->getInt(u"update_last_skip_time"_s), clock().wallNowMs());
    EXPECT_FALSE(drive(clock(), service.shouldPrompt()));
    advance(std::chrono::milliseconds(86'400'000));
    EXPECT_FALSE(drive(clock(), service.shouldPrompt()));
    advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(drive(clock(), service.shouldPrompt()));
}

} // namespace
