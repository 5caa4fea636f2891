// Adding a rule subscription by URL through the dialog, the real rule-set service and the
// application's API client against the service double, whose rule sources the test seeds:
// preview to completion with the new group listed and saved, a failed preview and its retry,
// the one-step import of a service without previews, and an expired preview recovered.

#include "app/pages/rules/dialogs/rule_sub_add_dialog.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rule_sets/tarn_rule_set_api.h"
#include "app/routing/rules/rule_blob_fetcher.h"
#include "app/runtime/virtual_clock.h"
#include "app/shell/l10n/locale_controller.h"
#include "tests/pages/rules/dialogs/rule_dialogs_test_support.h"
#include "tests/support/dev_service_api_client.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_rule_account_context.h"
#include "tests/support/fake_rule_blob_access.h"
#include "tests/support/fixtures.h"

#include <QDeadlineTimer>

using namespace std::chrono_literals;

namespace {

const char* const kAdsUrl = "https://rules.velmora.test/lists/ads.list";

class RuleSubAddDevserviceTest : public DevServiceSuite<TempAppDataTest, 41> {
protected:
    void SetUp() override
    {
        DevServiceSuite::SetUp();
        if (setUpStopped())
            return;
        client = std::make_unique<DevServiceApiClient>(*service, QStringLiteral("dev-rules-add-1"));
        ASSERT_TRUE(client->signedIn());
        ASSERT_TRUE(client->bootstrap());
        LocaleController::instance().setLocale(QLocale(QLocale::English));
        ruleApi = std::make_unique<TarnRuleSetApi>(client->api());
        // The service's books are per account: the rule services follow the signed-in one.
        account.accountId = client->keys.owner;
        RuleSubscriptions::Neighbours n { account, *ruleApi, fakePreferencesSource(store), fetcher, [this] { return dataDir(); } };
        subscriptions = std::make_unique<RuleSubscriptions>(n, dialogClock);
        addsBefore = service->control(QStringLiteral("GET"), QStringLiteral("/control/rules"))["add_requests"].size();
        seed(Json { { "sources",
            { { kAdsUrl,
                "payload:\n  - DOMAIN-SUFFIX,ads.velmora.test,REJECT\n  - DOMAIN,track.velmora.test\n"
                "  - IP-CIDR,10.9.0.0/16,DIRECT,no-resolve\n" } } } });
    }
    void TearDown() override { seed(Json { { "preview_unsupported", false } }); }

    void seed(const Json& body) const
    {
        const Json answer = service->control(QStringLiteral("POST"), QStringLiteral("/control/rules"), body);
        EXPECT_FALSE(answer.contains("error")) << answer.dump();
    }
    // Real time: the requests go over loopback TLS to another process.
    void waitForStep(RuleSubAddDialog::Step step)
    {
        QDeadlineTimer deadline(20000);
        while (dialog() && dialog()->step() != step && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        ASSERT_TRUE(dialog());
        ASSERT_EQ(int(dialog()->step()), int(step)) << ui.label("rule_subscription_error_text").toStdString();
    }
    RuleSubAddDialog* dialog() const { return ui.find<RuleSubAddDialog>("rule_sub_add_dialog"); }
    Future<std::optional<RuleSubscription>> open(const char* url, const char* name)
    {
        Future<std::optional<RuleSubscription>> result = RuleSubAddDialog::open(ui.page, *subscriptions, dialogClock);
        ui.find<AppTextField>("rule_subscription_url")->setText(QString::fromLatin1(url));
        ui.find<AppTextField>("rule_subscription_name")->setText(QString::fromLatin1(name));
        return result;
    }
    Json serviceGroups() const
    {
        const Json dump = service->control(QStringLiteral("GET"), QStringLiteral("/control/rules"));
        const std::string owner = client->keys.owner->toStdString();
        return dump["accounts"].contains(owner) ? dump["accounts"][owner]["subscriptions"] : Json::array();
    }
    // The add requests since the test began (the suite shares one service).
    Json addRequests() const
    {
        const Json all = service->control(QStringLiteral("GET"), QStringLiteral("/control/rules"))["add_requests"];
        return Json(all.begin() + std::ptrdiff_t(std::min(addsBefore, all.size())), all.end());
    }

    std::unique_ptr<DevServiceApiClient> client;
    size_t addsBefore = 0;
    std::unique_ptr<TarnRuleSetApi> ruleApi;
    VirtualClock dialogClock;
    FakeRuleAccountContext account;
    std::shared_ptr<FakePreferencesStore> store = std::make_shared<FakePreferencesStore>();
    FakeRuleBlobAccess access;
    RuleBlobFetcher fetcher { access, dialogClock };
    std::unique_ptr<RuleSubscriptions> subscriptions;
    DialogHost ui;
};

TEST_F(RuleSubAddDevserviceTest, AUrlIsPreviewedThenAddedAndTheServiceListsAndTheClientSavesIt)
{
    Future<std::optional<RuleSubscription>> result = open(kAdsUrl, "Ads blocklist");
    ui.tap("rule_subscription_preview_action");
    waitForStep(RuleSubAddDialog::Step::previewed);
    EXPECT_EQ(ui.label("rule_subscription_preview_summary"), QStringLiteral("Clash rule set · 3 entries"));
    EXPECT_EQ(ui.label("rule_subscription_breakdown_direct_count"), QStringLiteral("1"));
    EXPECT_EQ(ui.label("rule_subscription_breakdown_block_count"), QStringLiteral("1"));
    EXPECT_EQ(ui.label("rule_subscription_breakdown_unspecified_count"), QStringLiteral("1"));
    EXPECT_EQ(ui.label("rule_subscription_default_action_title"), QStringLiteral("Default action for entries without one:"));

    ui.tap("rule_subscription_add_action");
    waitForStep(RuleSubAddDialog::Step::completed);
    EXPECT_EQ(ui.label("rule_subscription_completed_text"), QStringLiteral("Added 3 rules"));
    dialogClock.advance(1200ms);
    ASSERT_TRUE(result.isReady());
    ASSERT_TRUE(result.result());
    const RuleSubscription added = *result.result();
    EXPECT_EQ(added.name, QStringLiteral("Ads blocklist"));
    EXPECT_EQ(added.url, QString::fromLatin1(kAdsUrl));
    EXPECT_EQ(added.entryCount, 3);
    EXPECT_EQ(added.defaultAction, RuleSubscriptionAction::proxy);
    EXPECT_EQ(added.format, RuleSubscriptionFormat::clashProvider);

    // On the service: the group with the default applied to the entry without an action.
    const Json groups = serviceGroups();
    const auto group
        = std::find_if(groups.begin(), groups.end(), [&](const Json& g) { return g["record"]["id"] == added.id.toStdString(); });
    ASSERT_NE(group, groups.end());
    EXPECT_EQ((*group)["record"]["default_action"], "PROXY");
    const Json expected = Json::array({ { { "host", "domain:ads.velmora.test" }, { "action", "block" } },
        { { "host", "full:track.velmora.test" }, { "action", "proxy" } }, { { "host", "10.9.0.0/16" }, { "action", "direct" } } });
    EXPECT_EQ((*group)["entries"], expected);

    // In the client: cached for the airport and saved.
    const RuleSubscriptionList cached = subscriptions->subscriptionsFor(subscriptions->currentScope());
    EXPECT_TRUE(std::any_of(cached.begin(), cached.end(), [&](const RuleSubscription& s) { return s.id == added.id; }));
    const std::optional<QString> saved = store->getString(QStringLiteral("rule_sub_metadata_v1__") + account.airportId);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->contains(added.id)) << saved->toStdString();
    EXPECT_TRUE(saved->contains(QStringLiteral("Ads blocklist")));
}

TEST_F(RuleSubAddDevserviceTest, AFailedPreviewShowsItsTextBackKeepsTheFormAndRetryParsesAgain)
{
    open("https://rules.velmora.test/lists/missing.list", "Missing");
    ui.tap("rule_subscription_preview_action");
    waitForStep(RuleSubAddDialog::Step::failed);
    EXPECT_EQ(ui.label("rule_subscription_add_title"), QStringLiteral("Operation Failed"));
    EXPECT_EQ(ui.label("rule_subscription_error_text"), QStringLiteral("Could not reach the rule source; try again later"));
    ui.tap("rule_subscription_back_action");
    ASSERT_EQ(dialog()->step(), RuleSubAddDialog::Step::form);
    EXPECT_EQ(ui.text("rule_subscription_name"), QStringLiteral("Missing"));

    const char* garbled = "https://rules.velmora.test/lists/garbled.list";
    seed(Json { { "sources", { { garbled, "<html>not a rule list</html>\n!!\n" } } } });
    ui.find<AppTextField>("rule_subscription_url")->setText(QString::fromLatin1(garbled));
    ui.tap("rule_subscription_preview_action");
    waitForStep(RuleSubAddDialog::Step::failed);
    EXPECT_EQ(ui.label("rule_subscription_error_text"), QStringLiteral("Could not parse it; make sure it is a rule set"));

    seed(Json { { "sources",
        { { garbled,
            { { "content", "ads.velmora.test\n# comment\nmore.velmora.test\n" }, { "recommended_default_action", "BLOCK" } } } } } });
    ui.tap("rule_subscription_retry_action");
    waitForStep(RuleSubAddDialog::Step::previewed);
    EXPECT_EQ(ui.label("rule_subscription_preview_summary"), QStringLiteral("Plain domain list · 2 entries"));
    EXPECT_EQ(ui.label("rule_subscription_default_action_title"), QStringLiteral("Choose an action for the whole subscription:"));
    EXPECT_EQ(dialog()->defaultAction(), RuleSubscriptionAction::reject) << "\"BLOCK\" is read as reject";
    EXPECT_EQ(addRequests().size(), 0u) << "a failed or retried preview adds nothing";
}

TEST_F(RuleSubAddDevserviceTest, AServiceWithoutThePreviewImportsInOneStepWithoutAPreviewId)
{
    seed(Json { { "preview_unsupported", true } });
    Future<std::optional<RuleSubscription>> result = open(kAdsUrl, "Compat");
    ui.tap("rule_subscription_preview_action");
    waitForStep(RuleSubAddDialog::Step::legacyFallback);
    EXPECT_EQ(ui.label("rule_subscription_add_title"), QStringLiteral("Compatibility Import"));
    ui.tap("rule_subscription_action_direct");
    ui.tap("rule_subscription_legacy_add_action");
    waitForStep(RuleSubAddDialog::Step::completed);
    dialogClock.advance(1200ms);
    ASSERT_TRUE(result.isReady());
    ASSERT_TRUE(result.result());
    EXPECT_EQ(result.result()->defaultAction, RuleSubscriptionAction::direct);

    const Json adds = addRequests();
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_FALSE(adds[0].contains("preview_id"));
    EXPECT_EQ(adds[0]["default_action"], "DIRECT");
    EXPECT_EQ(adds[0]["accept_twrb_versions"], Json::array({ 1, 2 }));
}

TEST_F(RuleSubAddDevserviceTest, APreviewTheServiceLetGoIsParsedAgainAndAdded)
{
    Future<std::optional<RuleSubscription>> result = open(kAdsUrl, "Recovered");
    ui.tap("rule_subscription_preview_action");
    waitForStep(RuleSubAddDialog::Step::previewed);
    seed(Json { { "expire_previews", true } });
    ui.tap("rule_subscription_add_action");
    waitForStep(RuleSubAddDialog::Step::completed);
    const Json adds = addRequests();
    ASSERT_EQ(adds.size(), 2u);
    ASSERT_TRUE(adds[0].contains("preview_id"));
    ASSERT_TRUE(adds[1].contains("preview_id"));
    EXPECT_NE(adds[0]["preview_id"], adds[1]["preview_id"]);
    dialogClock.advance(1200ms);
    ASSERT_TRUE(result.isReady());
    EXPECT_TRUE(result.result());
}

} // namespace
