// The notice list against the service double over real TLS: an operator's list far over 64 KiB
// is listed whole.

#include "app/support/notice_store.h"
#include "tests/support/await_task.h"
#include "tests/support/dev_service_api_client.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/ordinary_notices.h"

#include <gtest/gtest.h>

namespace {

class NoticesDevserviceTest : public DevServiceSuite<::testing::Test, 67> {
protected:
    void SetUp() override
    {
        DevServiceSuite::SetUp();
        if (setUpStopped())
            return;
        client = std::make_unique<DevServiceApiClient>(*service, QStringLiteral("dev-notices-1"));
        ASSERT_TRUE(client->signedIn() && client->bootstrap()) << "no session or no bootstrap";
        NoticeStore::Dependencies deps;
        deps.query = [this](QString op, Json params) { return client->query().query(std::move(op), std::move(params)); };
        deps.preferences = [this] { return Future<std::shared_ptr<PreferencesStore>>::ready(prefs); };
        store = std::make_unique<NoticeStore>(std::move(deps));
    }
    void TearDown() override
    {
        if (service && service->started())
            service->control(QStringLiteral("DELETE"), QStringLiteral("/control/notices"));
    }

    std::unique_ptr<DevServiceApiClient> client;
    std::shared_ptr<FakePreferencesStore> prefs = std::make_shared<FakePreferencesStore>();
    std::unique_ptr<NoticeStore> store;
};

} // namespace

TEST_F(NoticesDevserviceTest, AListOver64KiBIsListedWhole)
{
    if (setUpStopped())
        return;
    const Json items = ordinaryNotices(200);
    ASSERT_GT(compactJson(Json { { "items", items } }).size(), 65536);
    service->control(QStringLiteral("POST"), QStringLiteral("/control/notices"), Json { { "items", items } });

    const QList<NoticeItem> notices = awaitTaskReal(store->fetchNotices());
    ASSERT_EQ(notices.size(), 200);
    EXPECT_EQ(notices.first().id, 1);
    EXPECT_EQ(notices.last().id, 200);
    EXPECT_EQ(notices.last().title, QStringLiteral("Maintenance window 200"));
}
