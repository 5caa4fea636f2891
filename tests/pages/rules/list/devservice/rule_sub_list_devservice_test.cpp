// The rules list page against the service double through the real API client and rule-set
// service: the account's rule sets with the quota and the default groups, a switch the
// service refuses and one it takes, and a rule file with mixed lines imported as a new group
// after its summary was read.

#include "app/pages/rules/list/rule_sub_list.h"
#include "app/presenters/back_interceptors.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rule_sets/tarn_rule_set_api.h"
#include "app/routing/rules/airport_rule_blob_access.h"
#include "app/routing/rules/rule_blob_fetcher.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/storage/settings_service.h"
#include "tests/pages/rules/list/rule_page_harness.h"
#include "tests/support/dev_service_api_client.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_rule_account_context.h"
#include "tests/support/fake_user_visible_error_environment.h"
#include "tests/support/fixtures.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class RuleListDevserviceTest : public DevServiceSuite<TempAppDataTest, 32> {
protected:
    void SetUp() override
    {
        DevServiceSuite::SetUp();
        if (setUpStopped())
            return;
        LocaleController::instance().setLocale(QLocale(QLocale::Chinese));
        // Each test has an account of its own, so its rule sets start as the service seeds them.
        const QString owner
            = QStringLiteral("rules-") + QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
        account.accountId = owner;
        client = std::make_unique<DevServiceApiClient>(*service, QStringLiteral("dev-rules-list"), owner);
        ASSERT_TRUE(client->signedIn());
        ASSERT_TRUE(client->bootstrap());
        ruleApi = std::make_unique<TarnRuleSetApi>(client->api());
        access = std::make_unique<AirportRuleBlobAccess>(
            AirportRuleBlobAccess::Neighbours { [this] { return client->airport().trustedOrigin(); },
                [this] { return client->airport().bootstrapGeneration(); }, client->scope(), client->deviceIds, client->keys });
        fetcher = std::make_unique<RuleBlobFetcher>(*access);
        subscriptions = std::make_unique<RuleSubscriptions>(
            RuleSubscriptions::Neighbours { account, *ruleApi, fakePreferencesSource(store), *fetcher, [this] { return dir.path(); } });
        ASSERT_TRUE(settings.load().isReady());
    }
    void TearDown() override
    {
        if (service && service->started())
            service->control(QStringLiteral("POST"), QStringLiteral("/control/rules"), Json { { "unsupported", false } });
        ui.reset();
    }

    RuleSubList* openLoaded()
    {
        RuleSubList::Dependencies deps;
        deps.service = subscriptions.get();
        deps.settings = &settings;
        deps.backHandlers = &backHandlers;
        deps.tunnelConnected = [] { return false; };
        deps.pickFile = [this](const QWidget*) { return Future<std::optional<QString>>::ready(pickedFile); };
        RuleSubList* page = ui->openPage(deps);
        waitFor([page] { return !page->isLoading(); });
        return page;
    }
    // Real time: the requests go over loopback TLS to the double.
    void waitFor(const std::function<bool()>& done)
    {
        EXPECT_TRUE(waitUntilTrue(
            [&done] {
                RulePageHarness::settle();
                return done();
            },
            20000));
    }
    Json accountRules()
    {
        return service->control(QStringLiteral("GET"), QStringLiteral("/control/rules"))["accounts"][account.accountId->toStdString()];
    }
    QString titleShown(const QString& name) const
    {
        for (QLabel* l : ui->window.findChildren<QLabel*>())
            if (l->objectName().endsWith(QStringLiteral("-title")) && l->text() == name && l->isVisibleTo(&ui->window))
                return l->objectName();
        return {};
    }

    FakeUserVisibleErrorEnvironment errors;
    FakeRuleAccountContext account;
    std::unique_ptr<DevServiceApiClient> client;
    std::unique_ptr<TarnRuleSetApi> ruleApi;
    std::unique_ptr<AirportRuleBlobAccess> access;
    std::unique_ptr<RuleBlobFetcher> fetcher;
    std::shared_ptr<FakePreferencesStore> store = std::make_shared<FakePreferencesStore>();
    QTemporaryDir dir;
    std::unique_ptr<RuleSubscriptions> subscriptions;
    std::shared_ptr<FakePreferencesStore> settingsStore = std::make_shared<FakePreferencesStore>();
    SettingsService settings { fakePreferencesSource(settingsStore) };
    BackInterceptors backHandlers;
    std::optional<QString> pickedFile;
    std::unique_ptr<RulePageHarness> ui = std::make_unique<RulePageHarness>();
};

TEST_F(RuleListDevserviceTest, TheAccountsRuleSetsShowWithTheQuotaAndASwitchTheServiceRefusesSnapsBack)
{
    openLoaded();
    EXPECT_EQ(ui->text(QStringLiteral("rule_quota_text")), QStringLiteral("已启用 1/5 个订阅 · 2/500.0k 条目"));
    EXPECT_EQ(ui->text(QStringLiteral("airport_default_rules_summary")), QStringLiteral("3 类 · 6 条 · 全部启用"));
    EXPECT_EQ(ui->text(QStringLiteral("sub-sub_seed_streaming-title")), QStringLiteral("Streaming"));
    EXPECT_EQ(
        ui->text(QStringLiteral("sub-sub_seed_streaming-subtitle")), QStringLiteral("https://rules.velmora.test/sub_seed_streaming.list"));
    EXPECT_TRUE(ui->text(QStringLiteral("sub-sub_seed_streaming-stats")).startsWith(QStringLiteral("2 条 · ")))
        << ui->text(QStringLiteral("sub-sub_seed_streaming-stats")).toStdString();
    EXPECT_FALSE(ui->shown(QStringLiteral("sub-sub_seed_streaming-error")))
        << ui->text(QStringLiteral("sub-sub_seed_streaming-error")).toStdString();
    EXPECT_FALSE(ui->shown(QStringLiteral("rule_subscription_error")));

    // The service stops knowing rule operations: the switch goes back on and says why.
    service->control(QStringLiteral("POST"), QStringLiteral("/control/rules"), Json { { "unsupported", true } });
    auto* toggle = qobject_cast<QCheckBox*>(ui->shown(QStringLiteral("sub-sub_seed_streaming-switch")));
    ASSERT_TRUE(toggle);
    toggle->click();
    waitFor([] { return RulePageHarness::toastText().startsWith(QStringLiteral("切换失败,请稍后重试\n关联ID: ")); });
    toggle = qobject_cast<QCheckBox*>(ui->shown(QStringLiteral("sub-sub_seed_streaming-switch")));
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(accountRules()["subscriptions"][0]["record"]["enabled"], true);

    // Taken by the service, the switch stays off there and on the page.
    service->control(QStringLiteral("POST"), QStringLiteral("/control/rules"), Json { { "unsupported", false } });
    toggle->click();
    waitFor([this] { return accountRules()["subscriptions"][0]["record"]["enabled"] == false; });
    waitFor([this] { return ui->text(QStringLiteral("rule_quota_text")) == QStringLiteral("已启用 0/5 个订阅 · 0/500.0k 条目"); });
    toggle = qobject_cast<QCheckBox*>(ui->shown(QStringLiteral("sub-sub_seed_streaming-switch")));
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->isChecked());
}

TEST_F(RuleListDevserviceTest, ARuleFileWithMixedLinesIsSummarisedThenImportedAndSyncedToTheCloud)
{
    RuleSubList* page = openLoaded();
    QFile file(dir.filePath(QStringLiteral("mixed.list")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("# streaming rules\n"
               "DOMAIN-SUFFIX,video.example.org,PROXY\n"
               "cdn.example.net\n"
               "not a rule at all\n"
               "MATCH,DIRECT\n"
               "??bad\n");
    file.close();
    pickedFile = file.fileName();

    ASSERT_TRUE(ui->tapKey(QStringLiteral("rule_subscription_file_import")));
    waitFor([this] { return ui->shown(QStringLiteral("rule_default_action_dialog")) != nullptr; });
    ASSERT_TRUE(ui->tapKey(QStringLiteral("rule_default_action_direct")));
    waitFor([this] { return ui->shown(QStringLiteral("rule_import_confirm_dialog")) != nullptr; });

    auto* name = qobject_cast<QLineEdit*>(ui->shown(QStringLiteral("rule_import_name")));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), QStringLiteral("mixed"));
    EXPECT_EQ(ui->text(QStringLiteral("rule_import_summary_headline")), QStringLiteral("可导入 2 条"));
    // The comment, the directive and the empty line after the last line end.
    EXPECT_EQ(ui->text(QStringLiteral("rule_import_summary_counts")), QStringLiteral("跳过注释/指令 3 · 无法识别 2"));
    ASSERT_TRUE(ui->tapKey(QStringLiteral("rule_import_summary_toggle")));
    QStringList details;
    for (QLabel* l : ui->shown(QStringLiteral("rule_import_summary_details"))->findChildren<QLabel*>())
        details << l->text();
    EXPECT_EQ(details,
        (QStringList { QStringLiteral("本机不支持的指令 · 已跳过（示例 1 条）"), QStringLiteral("· MATCH,DIRECT"),
            QStringLiteral("无法识别 · 已跳过（2 条）"), QStringLiteral("· not a rule at all"), QStringLiteral("· ??bad") }));

    // A blank name keeps the dialog open; the typed one names the group.
    name->setText(QStringLiteral("   "));
    ASSERT_TRUE(ui->tapKey(QStringLiteral("rule_import_confirm")));
    EXPECT_TRUE(ui->shown(QStringLiteral("rule_import_confirm_dialog")));
    name->setText(QStringLiteral("  Mixed rules "));
    ASSERT_TRUE(ui->tapKey(QStringLiteral("rule_import_confirm")));

    waitFor([] { return RulePageHarness::toastText() == QStringLiteral("规则文件已同步到云端"); });
    waitFor([page] { return !page->isImporting(); });
    EXPECT_FALSE(titleShown(QStringLiteral("Mixed rules")).isEmpty()) << "the new group is listed";
    const Json subs = accountRules()["subscriptions"];
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[1]["record"]["name"], "Mixed rules");
    EXPECT_EQ(subs[1]["record"]["default_action"], "DIRECT");
    ASSERT_EQ(subs[1]["entries"].size(), 2u);
    waitFor([this] { return ui->text(QStringLiteral("rule_quota_text")) == QStringLiteral("已启用 2/5 个订阅 · 4/500.0k 条目"); });
}

} // namespace
