// The detail page by key: which rows and actions each kind of group gets, the figures' texts,
// and the delete, refresh and convert flows with their toasts, over the real RuleSubscriptions.

#include "app/pages/rules/detail/rule_sub_detail.h"
#include "app/pages/rules/entries/rule_sub_editor.h"
#include "app/presenters/back_interceptors.h"
#include "rule_subscriptions_fixture.h"
#include "tests/pages/rules/detail/rule_screen_harness.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QRegularExpression>

using namespace std::chrono_literals;

namespace {

class DetailPage : public RuleSubscriptionsTest {
protected:
    DetailPage() { RuleSubscriptions::setInstance(service.get()); }
    ~DetailPage() override
    {
        advance(10s); // the last toast goes
        RuleSubscriptions::setInstance(nullptr);
    }

    // A group of the fake service with the given source and content; then the list is loaded.
    RuleSubscription& group(const char* id, RuleSubscriptionSource source, int entries = 2)
    {
        RuleEntryList list;
        for (int i = 0; i < entries; ++i)
            list.append(entry(QStringLiteral("h%1.example").arg(i).toLatin1().constData()));
        api.addSubscription(QString::fromLatin1(id), list);
        RuleSubscription& s = api.subscriptions.last();
        s.source = source;
        s.url = source == RuleSubscriptionSource::upstream ? QStringLiteral("https://rules.example/") + s.id : QString();
        return s;
    }
    void load()
    {
        ASSERT_TRUE(waitUntilReady(service->refresh()));
        drain();
    }
    RuleSubDetail* open(const char* id, bool embedded = true)
    {
        RuleSubDetail::Inputs in;
        in.subscriptionId = QString::fromLatin1(id);
        in.embedded = embedded;
        in.onClose = [this] { ++closed; };
        in.onChanged = [this] { ++changed; };
        in.onRoutingChanged = [this] { ++routingChanged; };
        auto* page = new RuleSubDetail(in);
        if (embedded) {
            page->setParent(&ui.window);
            page->resize(ui.window.size());
            page->show();
        } else {
            if (ui.navigator->pageCount() == 0)
                ui.navigator->setHome(new QWidget);
            ui.navigator->push(page);
        }
        RuleScreenHarness::processEvents();
        return page;
    }
    QPushButton* button(const char* key) const { return ui.find<QPushButton>(key); }
    QString value(const char* row) const { return ui.text((QString::fromLatin1(row) + QStringLiteral("_value")).toLatin1().constData()); }
    // Lets the page's flow reach its end.
    void settleFlows()
    {
        drain();
        RuleScreenHarness::processEvents();
    }

    RuleScreenHarness ui;
    int closed = 0;
    int changed = 0;
    int routingChanged = 0;
};

TEST_F(DetailPage, EachKindOfGroupOffersTheActionsThatFitIt)
{
    group("up", RuleSubscriptionSource::upstream);
    group("mine", RuleSubscriptionSource::userManaged);
    group("odd", RuleSubscriptionSource::unknown).deletable = true;
    api.defaultGroupsJson = { Json::parse(R"({"group_id":"airport_block","name":"Ads","category":"block","entry_count":3})") };
    load();

    struct Case {
        const char* id;
        bool edit;
        const char* convert; // nullptr: no such button
        bool actionsRow, refreshEnabled, deleteEnabled;
    };
    const Case cases[] = {
        { "up", false, "转为可编辑", true, true, true },
        { "mine", true, nullptr, true, false, true },
        { "odd", false, nullptr, true, false, false },
        { "airport_block", false, "复制并修改", false, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        RuleSubDetail* page = open(c.id);
        EXPECT_EQ(button("rule_detail_edit") != nullptr, c.edit);
        if (c.convert) {
            ASSERT_TRUE(button("rule_detail_convert"));
            EXPECT_EQ(button("rule_detail_convert")->text(), QString::fromUtf8(c.convert));
        } else {
            EXPECT_FALSE(button("rule_detail_convert"));
        }
        EXPECT_EQ(ui.find("rule_detail_actions") != nullptr, c.actionsRow);
        if (c.actionsRow) {
            EXPECT_EQ(button("rule_detail_refresh")->isEnabled(), c.refreshEnabled);
            EXPECT_EQ(button("rule_detail_delete")->isEnabled(), c.deleteEnabled);
        }
        delete page;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(DetailPage, ADefaultGroupWithoutUrlShowsItsTypeAndSource)
{
    api.defaultGroupsJson = { Json::parse(R"({"group_id":"airport_block","name":"Ads","category":"block","entry_count":3})") };
    load();
    open("airport_block");
    EXPECT_EQ(ui.text("rule_detail_type_label"), QStringLiteral("类型"));
    EXPECT_EQ(value("rule_detail_type"), QStringLiteral("机场默认规则组"));
    EXPECT_EQ(ui.text("rule_detail_source_label"), QStringLiteral("来源"));
    EXPECT_EQ(value("rule_detail_source"), QStringLiteral("机场默认 · 不可删除"));
    EXPECT_FALSE(ui.find("rule_detail_url"));
    EXPECT_FALSE(button("rule_detail_refresh"));
    EXPECT_FALSE(button("rule_detail_delete"));
}

TEST_F(DetailPage, FiguresAreShownInTheirCompactForms)
{
    RuleSubscription& s = group("up", RuleSubscriptionSource::upstream);
    s.entryCount = 1500;
    s.undeliverableEntries = 2;
    s.sizeBytes = 1048576;
    s.priority = 2;
    s.actionBreakdown = RuleActionBreakdown { 999, 2500000, 0, 0 };
    s.sha256 = QStringLiteral("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    load();
    open("up");
    EXPECT_EQ(value("rule_detail_entry_count"), QStringLiteral("1.5k 条"));
    EXPECT_EQ(value("rule_detail_effective"), QStringLiteral("1.5k 条 (2 条未下发)"));
    EXPECT_EQ(value("rule_detail_blob_size"), QStringLiteral("1 MB"));
    EXPECT_EQ(value("rule_detail_priority"), QStringLiteral("第 2 位 (靠上 = 冲突优先)"));
    EXPECT_EQ(value("rule_detail_sha256"), QStringLiteral("abcdef0123456789…"));
    EXPECT_EQ(button("rule_detail_tile_direct")->text(), QStringLiteral("999\n直连"));
    EXPECT_EQ(button("rule_detail_tile_proxy")->text(), QStringLiteral("2.50M\n代理"));
    EXPECT_FALSE(button("rule_detail_tile_unspecified"));
}

TEST_F(DetailPage, AnAllZeroDigestHidesTheShaRowAndASmallBlobIsInKilobytes)
{
    RuleSubscription& s = group("up", RuleSubscriptionSource::upstream);
    s.sha256 = QStringLiteral("0000000000000000");
    s.sizeBytes = 1048575;
    load();
    open("up");
    EXPECT_FALSE(ui.find("rule_detail_sha256"));
    EXPECT_EQ(value("rule_detail_blob_size"), QStringLiteral("1024 KB"));
}

TEST_F(DetailPage, ProblemsAndTheDefaultActionsReachShowAboveTheFigures)
{
    RuleSubscription& s = group("mine", RuleSubscriptionSource::userManaged);
    s.lastError = QStringLiteral("upstream answered 404");
    s.format = RuleSubscriptionFormat::clashFull;
    s.defaultAction = RuleSubscriptionAction::reject;
    s.actionBreakdown = RuleActionBreakdown { 1, 0, 0, 3 };
    load();
    service->setLocalStatus(account.airportId, *service->findForDetail(QStringLiteral("mine")), RuleLocalStatus::editableContentFailed);
    open("mine");
    EXPECT_EQ(ui.text("rule_detail_last_error_title"), QStringLiteral("上次刷新失败"));
    EXPECT_EQ(ui.text("rule_detail_last_error_text"), QStringLiteral("upstream answered 404"));
    EXPECT_EQ(ui.text("rule_detail_local_error_title"), QStringLiteral("本地解析失败"));
    EXPECT_EQ(ui.text("rule_detail_local_error_text"), QStringLiteral("规则内容校验或解析失败，本次未生效"));
    EXPECT_EQ(value("rule_detail_default_action"), QStringLiteral("拒绝 (REJECT) (仅覆盖 3 条无动作 entry)"));
    EXPECT_EQ(value("rule_detail_state"), QStringLiteral("已启用"));
    EXPECT_EQ(value("rule_detail_priority"), QStringLiteral("(未排序)"));
    EXPECT_TRUE(button("rule_detail_tile_unspecified"));
    EXPECT_TRUE(button("rule_detail_tile_direct")->text().endsWith(QStringLiteral(" ›"))) << "editable: the tile opens the rules";
    EXPECT_FALSE(button("rule_detail_tile_unspecified")->isEnabled());
}

TEST_F(DetailPage, ARecordThatIsGoneSaysSo)
{
    load();
    open("nothing", false);
    EXPECT_EQ(ui.text("rule_detail_missing"), QStringLiteral("订阅不存在或已被删除"));
}

TEST_F(DetailPage, AConversionThatLosesEntriesWarnsWithTheirNumber)
{
    group("up", RuleSubscriptionSource::upstream, 5).copyable = true;
    api.forkFewer = 3;
    load();
    RuleSubDetail* page = open("up");
    RuleScreenHarness::tap(button("rule_detail_convert"));
    ui.answer(true);
    settleFlows();
    EXPECT_EQ(RuleScreenHarness::toast(), QStringLiteral("已转为可编辑，但少 3 条；请检查中间件是否保留 IP-CIDR/GeoIP 规则"));
    EXPECT_FALSE(page->isConverting());
    EXPECT_TRUE(button("rule_detail_edit")) << "the converted group is editable";
    EXPECT_EQ(api.count(QStringLiteral("user.fork_rule_subscription")), 1);
}

TEST_F(DetailPage, ACancelledConversionSendsNothingAndAFailedOneSaysSo)
{
    group("up", RuleSubscriptionSource::upstream);
    load();
    open("up");
    RuleScreenHarness::tap(button("rule_detail_convert"));
    ui.answer(false);
    settleFlows();
    EXPECT_EQ(api.count(QStringLiteral("user.fork_rule_subscription")), 0);

    api.failNext(QStringLiteral("user.fork_rule_subscription"), RuleSubscriptionException(4205, QStringLiteral("no")));
    RuleScreenHarness::tap(button("rule_detail_convert"));
    ui.answer(true);
    settleFlows();
    EXPECT_TRUE(RuleScreenHarness::toast().startsWith(QStringLiteral("转换失败,请稍后重试")));
    EXPECT_TRUE(button("rule_detail_convert")->isEnabled());
}

TEST_F(DetailPage, RefreshSaysWhetherANewerVersionCame)
{
    group("up", RuleSubscriptionSource::upstream);
    load();
    open("up");
    api.updatedOnRefresh = { QStringLiteral("up") };
    RuleScreenHarness::tap(button("rule_detail_refresh"));
    settleFlows();
    EXPECT_EQ(RuleScreenHarness::toast(), QStringLiteral("已更新到最新版本"));
    EXPECT_EQ(api.callsOf(QStringLiteral("user.refresh_rule_subscriptions")).value(0).params["ids"], Json::array({ "up" }));

    api.updatedOnRefresh.clear();
    RuleScreenHarness::tap(button("rule_detail_refresh"));
    settleFlows();
    EXPECT_EQ(RuleScreenHarness::toast(), QStringLiteral("已是最新"));

    api.failNext(QStringLiteral("user.refresh_rule_subscriptions"), RuleSubscriptionException(4201, QStringLiteral("no")));
    RuleScreenHarness::tap(button("rule_detail_refresh"));
    settleFlows();
    EXPECT_TRUE(RuleScreenHarness::toast().startsWith(QStringLiteral("刷新失败,请稍后重试")));
    EXPECT_EQ(button("rule_detail_refresh")->text(), QStringLiteral("立即刷新"));
}

TEST_F(DetailPage, AConfirmedDeleteTellsTheOwnerAndPopsTheStandalonePage)
{
    group("mine", RuleSubscriptionSource::userManaged);
    load();
    open("mine", false);
    ASSERT_EQ(ui.navigator->pageCount(), 2);
    RuleScreenHarness::tap(button("rule_detail_delete"));
    ASSERT_TRUE(ui.find("confirm_dialog"));
    ui.answer(true);
    settleFlows();
    EXPECT_EQ(api.callsOf(QStringLiteral("user.remove_rule_subscription")).size(), 1);
    EXPECT_EQ(RuleScreenHarness::toast(), QStringLiteral("已删除"));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(routingChanged, 1);
    EXPECT_EQ(ui.navigator->pageCount(), 1) << "back on the page below";
}

TEST_F(DetailPage, AnEmbeddedPageOpensTheFilteredRulesInPlaceAndBackReturns)
{
    group("mine", RuleSubscriptionSource::userManaged);
    load();
    RuleSubDetail* page = open("mine");
    const int handlers = BackInterceptors::instance().count();
    RuleScreenHarness::tap(button("rule_detail_tile_direct"));
    EXPECT_TRUE(page->isShowingEntries());
    EXPECT_EQ(page->entriesFilter(), RuleEntryAction::direct);
    EXPECT_TRUE(ui.find<RuleSubEditor>("rule_sub_editor"));
    EXPECT_EQ(BackInterceptors::instance().count(), handlers + 1);

    EXPECT_TRUE(BackInterceptors::instance().handleBack());
    EXPECT_FALSE(page->isShowingEntries());
    EXPECT_EQ(BackInterceptors::instance().count(), handlers);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(ui.find<RuleSubEditor>("rule_sub_editor"));
    EXPECT_TRUE(button("rule_detail_edit"));
}

// Every text the window shows that holds a Han character, with its key.
QStringList hanTexts(const QWidget& window)
{
    static const QRegularExpression han(QStringLiteral("\\p{Han}"));
    QStringList found;
    for (const QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&window))
            continue;
        QString text;
        if (const auto* label = qobject_cast<const QLabel*>(w))
            text = label->text();
        else if (const auto* button = qobject_cast<const QAbstractButton*>(w))
            text = button->text();
        if (text.contains(han))
            found << w->objectName() + QStringLiteral(": ") + text;
    }
    return found;
}

TEST_F(DetailPage, AnEnglishWindowShowsThePageInEnglish)
{
    LocaleController::instance().setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    RuleSubscription& s = group("up", RuleSubscriptionSource::upstream);
    s.entryCount = 1500;
    s.undeliverableEntries = 2;
    s.priority = 2;
    s.actionBreakdown = RuleActionBreakdown { 999, 2500000, 0, 0 };
    s.lastError = QStringLiteral("upstream answered 404");
    group("mine", RuleSubscriptionSource::userManaged);
    api.defaultGroupsJson = { Json::parse(R"({"group_id":"airport_block","name":"Ads","category":"block","entry_count":3})") };
    load();

    RuleSubDetail* page = open("up");
    EXPECT_EQ(ui.text("rule_detail_last_error_title"), QStringLiteral("The last refresh failed"));
    EXPECT_EQ(ui.text("rule_detail_priority_label"), QStringLiteral("Priority"));
    EXPECT_EQ(value("rule_detail_priority"), QStringLiteral("No. 2 (higher wins a conflict)"));
    EXPECT_EQ(value("rule_detail_state"), QStringLiteral("Enabled"));
    EXPECT_EQ(value("rule_detail_entry_count"), QStringLiteral("1.5k entries"));
    EXPECT_EQ(value("rule_detail_effective"), QStringLiteral("1.5k entries (2 not delivered)"));
    EXPECT_EQ(button("rule_detail_tile_direct")->text(), QStringLiteral("999\nDirect"));
    EXPECT_EQ(button("rule_detail_convert")->text(), QStringLiteral("Make editable"));
    EXPECT_EQ(button("rule_detail_refresh")->text(), QStringLiteral("Refresh now"));
    EXPECT_EQ(button("rule_detail_delete")->text(), QStringLiteral("Delete"));
    EXPECT_EQ(hanTexts(ui.window), QStringList());
    // A failed refresh's toast as well.
    api.failNext(QStringLiteral("user.refresh_rule_subscriptions"), RuleSubscriptionException(4201, QStringLiteral("no")));
    RuleScreenHarness::tap(button("rule_detail_refresh"));
    settleFlows();
    EXPECT_FALSE(RuleScreenHarness::toast().isEmpty());
    EXPECT_EQ(hanTexts(ui.window), QStringList());
    delete page;
    advance(10s);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    page = open("airport_block");
    EXPECT_EQ(ui.text("rule_detail_type_label"), QStringLiteral("Type"));
    EXPECT_EQ(value("rule_detail_type"), QStringLiteral("Airport default rule group"));
    EXPECT_EQ(value("rule_detail_source"), QStringLiteral("Airport default · cannot be deleted"));
    EXPECT_EQ(button("rule_detail_convert")->text(), QStringLiteral("Copy and edit"));
    EXPECT_EQ(hanTexts(ui.window), QStringList());
    delete page;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The rules of an editable group, opened from its page.
    page = open("mine");
    RuleScreenHarness::tap(button("rule_detail_edit"));
    ASSERT_TRUE(ui.find<RuleSubEditor>("rule_sub_editor"));
    RuleScreenHarness::processEvents();
    EXPECT_EQ(hanTexts(ui.window), QStringList());
    delete page;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    open("nothing", false);
    EXPECT_EQ(ui.text("rule_detail_missing"), QStringLiteral("The subscription does not exist or was deleted"));
}

} // namespace
