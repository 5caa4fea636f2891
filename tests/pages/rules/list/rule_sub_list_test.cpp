// The rules list page over the real rule-set service with its neighbours faked: the quota
// card, the empty state and the default groups card, dragging rows into a new order, a switch
// the service refuses, the 5 MiB limit of rule files, the shell's back action and a language
// switch while the page is open.

#include "app/presenters/back_interceptors.h"
#include "app/presenters/root_shell_state.h"
#include "app/presenters/settings_service_source.h"
#include "app/presenters/shell_navigation.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/root/root_shell_new.h"
#include "app/shell/root/sub_page_factory.h"
#include "app/storage/settings_service.h"
#include "tests/pages/rules/list/rule_page_harness.h"
#include "tests/routing/rule_subscriptions_fixture.h"
#include "tests/shell/stock_controls.h"
#include "tests/support/fake_user_visible_error_environment.h"
#include "tests/support/fake_window_manager.h"

#include "app/shell/kit/app_text_field.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

namespace {

using namespace std::chrono_literals;

class RuleSubListTest : public RuleSubscriptionsTest {
protected:
    RuleSubListTest()
    {
        LocaleController::instance().setLocale(QLocale(QLocale::Chinese));
        EXPECT_TRUE(settings.load().isReady());
    }

    RuleSubList::Dependencies deps()
    {
        RuleSubList::Dependencies d;
        d.service = service.get();
        d.settings = &settings;
        d.backHandlers = &backHandlers;
        d.tunnelConnected = [] { return false; };
        d.pickFile = [this](const QWidget*) { return Future<std::optional<QString>>::ready(pickedFile); };
        return d;
    }
    RuleSubList* openLoaded()
    {
        RuleSubList* page = ui.openPage(deps());
        EXPECT_TRUE(waitUntilTrue([page] {
            RulePageHarness::settle();
            return !page->isLoading();
        }));
        ui.settle();
        return page;
    }
    void waitFor(const std::function<bool()>& done)
    {
        EXPECT_TRUE(waitUntilTrue([&done] {
            RulePageHarness::settle();
            return done();
        }));
    }
    // Presses a row's handle, moves it to y (in the window) and lets go there.
    void drag(const QString& handleKey, int windowY)
    {
        QWidget* handle = ui.shown(handleKey);
        ASSERT_TRUE(handle);
        const QPoint start = handle->rect().center();
        const QPoint global = handle->mapToGlobal(start);
        const QPoint to(global.x(), ui.window.mapToGlobal(QPoint(0, windowY)).y());
        QMouseEvent press(QEvent::MouseButtonPress, start, global, Qt::LeftButton, Qt::LeftButton, {});
        QCoreApplication::sendEvent(handle, &press);
        const QPoint local = handle->mapFromGlobal(to);
        QMouseEvent move(QEvent::MouseMove, local, to, Qt::NoButton, Qt::LeftButton, {});
        QCoreApplication::sendEvent(handle, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, local, to, Qt::LeftButton, Qt::NoButton, {});
        QCoreApplication::sendEvent(handle, &release);
        ui.settle();
    }
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    }

    FakeUserVisibleErrorEnvironment errors;
    std::shared_ptr<FakePreferencesStore> settingsStore = std::make_shared<FakePreferencesStore>();
    SettingsService settings { fakePreferencesSource(settingsStore) };
    BackInterceptors backHandlers;
    std::optional<QString> pickedFile;
    RulePageHarness ui;
};

RuleEntryList entries(int n)
{
    RuleEntryList list;
    for (int i = 0; i < n; ++i)
        list.append(RuleEntry(QStringLiteral("h%1.example.com").arg(i), RuleEntryAction::direct));
    return list;
}

TEST_F(RuleSubListTest, TheQuotaCardShowsTheFiguresAndTurnsToWarningNearTheLimits)
{
    struct Case {
        const char* name;
        int entryQuota;
        int subscriptionQuota;
        QList<QPair<int, bool>> groups; // entries, enabled
        const char* text;
        bool warning;
        const char* disabledLine; // nullptr: none
    };
    const Case cases[] = {
        { "well inside", 500000, 5, { { 2, true }, { 3, false } }, "已启用 1/5 个订阅 · 2/500.0k 条目", false, "已停用 3 条目不计入配额" },
        { "one subscription left", 500000, 2, { { 0, true } }, "已启用 1/2 个订阅 · 0/500.0k 条目", true, nullptr },
        { "over 80 % of the entries", 10, 5, { { 9, true } }, "已启用 1/5 个订阅 · 9/10 条目", true, nullptr },
        { "exactly 80 %", 10, 5, { { 8, true } }, "已启用 1/5 个订阅 · 8/10 条目", false, nullptr },
        { "no entry quota", 0, 5, { { 3, true } }, "已启用 1/5 个订阅 · 3/0 条目", false, nullptr },
        { "compact thousands", 2000000, 5, { { 1500, true } }, "已启用 1/5 个订阅 · 1.5k/2.00M 条目", false, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api.subscriptions.clear();
        api.entries.clear();
        api.extraListFields = Json { { "quota_entry_count", c.entryQuota }, { "quota_subscriptions", c.subscriptionQuota } };
        for (int i = 0; i < c.groups.size(); ++i)
            api.addSubscription(QStringLiteral("s%1").arg(i), entries(c.groups[i].first), c.groups[i].second);
        openLoaded();
        ASSERT_TRUE(ui.shown(QStringLiteral("rule_quota_card")));
        EXPECT_EQ(ui.text(QStringLiteral("rule_quota_text")), QString::fromUtf8(c.text));
        auto* label = ui.find<ThemedLabel>(QStringLiteral("rule_quota_text"));
        const AppColors colours = AppColors::of(label);
        EXPECT_EQ(label->textColor(), c.warning ? colours.danger : colours.textSecondary);
        if (c.disabledLine)
            EXPECT_EQ(ui.text(QStringLiteral("rule_quota_disabled")), QString::fromUtf8(c.disabledLine));
        else
            EXPECT_FALSE(ui.shown(QStringLiteral("rule_quota_disabled")));
    }
}

TEST_F(RuleSubListTest, WithoutAnythingTheEmptyStateShowsAndDefaultGroupsReplaceIt)
{
    openLoaded();
    ASSERT_TRUE(ui.shown(QStringLiteral("rule_subscription_empty")));
    EXPECT_EQ(ui.text(QStringLiteral("rule_subscription_empty_hint")),
        QStringLiteral("可以直接导入本地规则文件，或添加公开 HTTPS 规则源。\n本地文件会先在本机生效，再安全同步到云端。"));
    EXPECT_FALSE(ui.shown(QStringLiteral("airport_default_rules_card")));

    api.defaultGroupsJson = { Json { { "group_id", "airport_block" }, { "name", "Ads" }, { "category", "block" }, { "entry_count", 1200 } },
        Json {
            { "group_id", "airport_direct" }, { "name", "CN" }, { "category", "direct" }, { "entry_count", 300 }, { "enabled", false } } };
    openLoaded();
    EXPECT_TRUE(ui.shown(QStringLiteral("airport_default_rules_card")));
    EXPECT_EQ(ui.text(QStringLiteral("airport_default_rules_summary")), QStringLiteral("2 类 · 1,500 条 · 部分启用"));
    EXPECT_FALSE(ui.shown(QStringLiteral("rule_subscription_empty")));
    EXPECT_FALSE(ui.shown(QStringLiteral("rule_subscription_drag_hint")));

    // With an own subscription beside the groups, the heading row with the drag hint appears.
    api.addSubscription(QStringLiteral("mine"), entries(1));
    openLoaded();
    EXPECT_EQ(ui.text(QStringLiteral("rule_subscription_drag_hint")), QStringLiteral("拖动 ≡ 调整优先级"));
    EXPECT_TRUE(ui.shown(QStringLiteral("sub-mine")));
}

TEST_F(RuleSubListTest, AFailedFirstLoadEndsTheSpinnerAndShowsTheErrorCard)
{
    LocaleController::instance().setLocale(QLocale(QLocale::English));
    api.failNext(QStringLiteral("user.list_rule_subscriptions"), RuleSubscriptionException(4299, QStringLiteral("busy")));
    RuleSubList* page = openLoaded();
    EXPECT_FALSE(page->isLoading());
    EXPECT_FALSE(ui.shown(QStringLiteral("rule_subscription_loading")));
    EXPECT_TRUE(
        ui.text(QStringLiteral("rule_subscription_error_text")).startsWith(QStringLiteral("Refresh failed. Please retry.\nTrace ID: ")))
        << ui.text(QStringLiteral("rule_subscription_error_text")).toStdString();
    EXPECT_TRUE(ui.shown(QStringLiteral("rule_subscription_file_import"))) << "the page stays usable";
}

TEST_F(RuleSubListTest, DraggingTheFirstOfThreeRowsToTheEndSendsSecondThirdFirst)
{
    for (const char* id : { "first", "second", "third" })
        api.addSubscription(QString::fromLatin1(id), entries(1));
    RuleSubList* page = openLoaded();
    ASSERT_EQ(page->shownIds(), (QStringList { QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third") }));
    QWidget* last = ui.shown(QStringLiteral("sub-third"));
    ASSERT_TRUE(last);
    const int below = last->mapTo(&ui.window, QPoint(0, last->height())).y() + 4;

    drag(QStringLiteral("sub-first-handle"), below);
    waitFor([this] { return api.count(QStringLiteral("user.update_rule_subscription")) == 3; });

    QStringList sent;
    for (const FakeRuleSetApi::Call& c : api.callsOf(QStringLiteral("user.update_rule_subscription")))
        sent << toQString(c.params["id"].get<std::string>()) + QLatin1Char('=') + QString::number(c.params["priority"].get<int>());
    EXPECT_EQ(sent, (QStringList { QStringLiteral("second=1"), QStringLiteral("third=2"), QStringLiteral("first=3") }));
    waitFor([page] { return page->shownIds().first() == QStringLiteral("second"); });
    EXPECT_EQ(page->shownIds(), (QStringList { QStringLiteral("second"), QStringLiteral("third"), QStringLiteral("first") }));

    // A drop back on its own place changes nothing and sends nothing.
    QWidget* own = ui.shown(QStringLiteral("sub-second"));
    drag(QStringLiteral("sub-second-handle"), own->mapTo(&ui.window, own->rect().center()).y() + 2);
    EXPECT_EQ(api.count(QStringLiteral("user.update_rule_subscription")), 3);
}

TEST_F(RuleSubListTest, ASwitchTheServiceRefusesReturnsToItsValueWithAnErrorToast)
{
    LocaleController::instance().setLocale(QLocale(QLocale::English));
    api.addSubscription(QStringLiteral("s1"), entries(2));
    openLoaded();
    api.failNext(QStringLiteral("user.update_rule_subscription"), RuleSubscriptionException(4299, QStringLiteral("refused")));
    auto* toggle = qobject_cast<QCheckBox*>(ui.shown(QStringLiteral("sub-s1-switch")));
    ASSERT_TRUE(toggle);
    ASSERT_TRUE(toggle->isChecked());
    toggle->click();
    waitFor([] { return RulePageHarness::toastText().startsWith(QStringLiteral("Toggle failed. Please retry.")); });
    EXPECT_TRUE(RulePageHarness::toastText().contains(QStringLiteral("\nTrace ID: "))) << RulePageHarness::toastText().toStdString();
    toggle = qobject_cast<QCheckBox*>(ui.shown(QStringLiteral("sub-s1-switch")));
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(toggle->isChecked()) << "the switch shows the restored value";
    EXPECT_TRUE(service->subscriptionsFor(service->currentScope()).first().enabled);

    // Accepted, the switch stays off and the quota counts no enabled subscription.
    toggle->click();
    waitFor([this] { return api.count(QStringLiteral("user.update_rule_subscription")) == 2 && !api.subscriptions.first().enabled; });
    ui.settle();
    toggle = qobject_cast<QCheckBox*>(ui.shown(QStringLiteral("sub-s1-switch")));
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(ui.text(QStringLiteral("rule_quota_text")), QStringLiteral("0/5 subscriptions enabled · 0/500.0k entries"));
}

TEST_F(RuleSubListTest, ARuleFileOverFiveMebibytesIsRefusedBeforeTheDefaultActionIsAsked)
{
    RuleSubList* page = openLoaded();
    const QByteArray line = "example.com\n";
    QByteArray exact = line.repeated(5242880 / line.size());
    exact.append(QByteArray(5242880 - exact.size(), '#'));
    ASSERT_EQ(exact.size(), 5242880);

    pickedFile = writeFile(QStringLiteral("big.list"), exact + "#");
    ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_subscription_file_import")));
    waitFor([page] { return !page->isImporting(); });
    EXPECT_TRUE(RulePageHarness::toastText().startsWith(QStringLiteral("文件超过 5 MiB"))) << RulePageHarness::toastText().toStdString();
    EXPECT_FALSE(ui.shown(QStringLiteral("rule_default_action_dialog")));

    pickedFile = writeFile(QStringLiteral("exact.list"), exact);
    ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_subscription_file_import")));
    waitFor([this] { return ui.shown(QStringLiteral("rule_default_action_dialog")) != nullptr; });
    EXPECT_TRUE(page->isImporting());
    ASSERT_TRUE(ui.shown(QStringLiteral("rule_subscription_import_progress")));
    EXPECT_FALSE(ui.find<QPushButton>(QStringLiteral("rule_subscription_file_import"))->isEnabled());
    ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_default_action_cancel")));
    waitFor([page] { return !page->isImporting(); });
    EXPECT_TRUE(ui.find<QPushButton>(QStringLiteral("rule_subscription_file_import"))->isEnabled());
    EXPECT_EQ(api.count(QStringLiteral("user.create_rule_subscription_from_entries")), 0);
}

TEST_F(RuleSubListTest, AnImportReportsTheLocalResultFirstAndTheCloudsLater)
{
    RuleSubList* page = openLoaded();
    pickedFile = writeFile(QStringLiteral("Rules.YAML"), "payload:\n  - DOMAIN-SUFFIX,a.example.org,PROXY\n  - b.example.org\n");
    api.holdNext(QStringLiteral("user.create_rule_subscription_from_entries"));
    ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_subscription_file_import")));
    waitFor([this] { return ui.shown(QStringLiteral("rule_default_action_dialog")) != nullptr; });
    ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_default_action_block")));
    waitFor([this] { return ui.shown(QStringLiteral("rule_import_confirm_dialog")) != nullptr; });
    EXPECT_EQ(ui.find<QLineEdit>(QStringLiteral("rule_import_name"))->text(), QStringLiteral("Rules"));
    ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_import_confirm")));

    waitFor([] { return RulePageHarness::toastText() == QStringLiteral("已在本机启用 2 条规则，正在同步云端"); });
    EXPECT_FALSE(page->isImporting());
    const RuleSubscriptionList listed = service->subscriptionsFor(service->currentScope());
    ASSERT_EQ(listed.size(), 1);
    EXPECT_TRUE(listed.first().id.startsWith(QStringLiteral("local-file-")));
    EXPECT_EQ(listed.first().defaultAction, RuleSubscriptionAction::reject) << "block maps to a reject group";
    EXPECT_EQ(
        ui.text(QStringLiteral("sub-") + listed.first().id + QStringLiteral("-subtitle")), QStringLiteral("本地已生效 · 正在同步到云端"));
    auto* localSwitch = ui.find<QCheckBox>(QStringLiteral("sub-") + listed.first().id + QStringLiteral("-switch"));
    ASSERT_TRUE(localSwitch);
    EXPECT_FALSE(localSwitch->isEnabled()) << "a local-file group is not switched";

    waitFor([this] { return api.count(QStringLiteral("user.create_rule_subscription_from_entries")) == 1; });
    api.release(QStringLiteral("user.create_rule_subscription_from_entries"));
    waitFor([] { return RulePageHarness::toastText() == QStringLiteral("规则文件已同步到云端"); });
}

TEST_F(RuleSubListTest, AFailedCloudCreationKeepsTheGroupAndWarns)
{
    openLoaded();
    pickedFile = writeFile(QStringLiteral("a.txt"), "a.example.org\n");
    api.failNext(QStringLiteral("user.create_rule_subscription_from_entries"), RuleSubscriptionException(4299, QStringLiteral("later")));
    ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_subscription_file_import")));
    waitFor([this] { return ui.shown(QStringLiteral("rule_default_action_dialog")) != nullptr; });
    ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_default_action_proxy")));
    waitFor([this] { return ui.shown(QStringLiteral("rule_import_confirm_dialog")) != nullptr; });
    ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_import_confirm")));
    waitFor(
        [] { return RulePageHarness::toastText() == QStringLiteral("规则已在本地生效；云端同步未完成，记录已保留，将在下次同步时重试"); });
    EXPECT_EQ(service->subscriptionsFor(service->currentScope()).size(), 1) << "the local group stays";
}

TEST_F(RuleSubListTest, FilesWithoutCloudRulesOrWithConflictsAreRefusedOnThePage)
{
    RuleSubList* page = openLoaded();
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* toastStart;
    };
    const Case cases[] = {
        { "only local rules", "regexp:^ads#x$\n", "文件里的规则只能在本机生效，无法新建云端规则组（" },
        { "conflicting actions", "DOMAIN,a.example.org,DIRECT\nDOMAIN,a.example.org,PROXY\n",
            "文件中同一规则存在不同动作，请先消除 1 处冲突" },
        { "nothing importable", "# only a comment\n", "文件中没有可导入的规则" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pickedFile = writeFile(QStringLiteral("f.list"), c.bytes);
        ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_subscription_file_import")));
        waitFor([this] { return ui.shown(QStringLiteral("rule_default_action_dialog")) != nullptr; });
        ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_default_action_direct")));
        waitFor([page] { return !page->isImporting(); });
        EXPECT_TRUE(RulePageHarness::toastText().startsWith(QString::fromUtf8(c.toastStart))) << RulePageHarness::toastText().toStdString();
        EXPECT_FALSE(ui.shown(QStringLiteral("rule_import_confirm_dialog")));
    }
    EXPECT_TRUE(service->subscriptionsFor(service->currentScope()).isEmpty());
    EXPECT_EQ(api.count(QStringLiteral("user.create_rule_subscription_from_entries")), 0);
}

TEST_F(RuleSubListTest, DeletingAsksFirstAndRemovesOnlyWhenConfirmed)
{
    RuleSubscriptions::setInstance(service.get());
    api.addSubscription(QStringLiteral("s1"), entries(1));
    api.addSubscription(QStringLiteral("s2"), entries(1));
    RuleSubList* page = openLoaded();
    auto messageShown = [this] {
        QWidget* dialog = ui.shown(QStringLiteral("confirm_dialog"));
        if (!dialog)
            return QString();
        for (QLabel* l : dialog->findChildren<QLabel*>())
            if (l->text().startsWith(QStringLiteral("将删除 ")))
                return l->text();
        return QString();
    };
    ASSERT_TRUE(ui.tapKey(QStringLiteral("sub-s1-delete")));
    EXPECT_EQ(messageShown(), QStringLiteral("将删除 \"s1\"，此操作无法恢复。"));
    ASSERT_TRUE(ui.tapKey(QStringLiteral("confirm_dialog_cancel")));
    EXPECT_EQ(api.count(QStringLiteral("user.remove_rule_subscription")), 0);
    EXPECT_TRUE(ui.shown(QStringLiteral("sub-s1")));

    api.failNext(QStringLiteral("user.remove_rule_subscription"), RuleSubscriptionException(4206, QStringLiteral("no")));
    ASSERT_TRUE(ui.tapKey(QStringLiteral("sub-s1-delete")));
    ASSERT_TRUE(ui.tapKey(QStringLiteral("confirm_dialog_confirm")));
    waitFor([] { return RulePageHarness::toastText().startsWith(QStringLiteral("删除失败,请稍后重试\n关联ID: ")); });
    EXPECT_TRUE(ui.shown(QStringLiteral("sub-s1")));

    ASSERT_TRUE(ui.tapKey(QStringLiteral("sub-s1-delete")));
    ASSERT_TRUE(ui.tapKey(QStringLiteral("confirm_dialog_confirm")));
    waitFor([] { return RulePageHarness::toastText() == QStringLiteral("已删除"); });
    EXPECT_EQ(api.count(QStringLiteral("user.remove_rule_subscription")), 2);
    EXPECT_FALSE(ui.shown(QStringLiteral("sub-s1")));
    EXPECT_EQ(page->shownIds(), QStringList { QStringLiteral("s2") });
    RuleSubscriptions::setInstance(nullptr);
}

TEST_F(RuleSubListTest, ACopyOfADefaultGroupRunsOnceAndOpensTheCopy)
{
    RuleSubscriptions::setInstance(service.get());
    api.defaultGroupsJson = { Json { { "group_id", "airport_block" }, { "name", "Ads" }, { "category", "block" }, { "entry_count", 2 } } };
    api.defaultGroupEntries.insert(QStringLiteral("airport_block"), entries(2));
    RuleSubList* page = openLoaded();
    ASSERT_TRUE(ui.tapKey(QStringLiteral("airport_default_rules_expansion")));

    api.failNext(QStringLiteral("user.fork_default_rule_group"), RuleSubscriptionException(4299, QStringLiteral("later")));
    ASSERT_TRUE(ui.tapKey(QStringLiteral("airport_default_group_airport_block_copy")));
    waitFor([] { return RulePageHarness::toastText().startsWith(QStringLiteral("复制失败,请稍后重试\n关联ID: ")); });
    EXPECT_TRUE(page->copyingGroups().isEmpty());
    EXPECT_FALSE(page->openSubscriptionId());

    api.holdNext(QStringLiteral("user.fork_default_rule_group"));
    ASSERT_TRUE(ui.tapKey(QStringLiteral("airport_default_rules_expansion")));
    ASSERT_TRUE(ui.tapKey(QStringLiteral("airport_default_group_airport_block_copy")));
    waitFor([this] { return api.count(QStringLiteral("user.fork_default_rule_group")) == 2; });
    EXPECT_EQ(page->copyingGroups(), QSet<QString> { QStringLiteral("airport_block") });
    ASSERT_TRUE(ui.tapKey(QStringLiteral("airport_default_rules_expansion")));
    auto* busy = qobject_cast<QPushButton*>(ui.shown(QStringLiteral("airport_default_group_airport_block_copy")));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->text(), QStringLiteral("复制中..."));
    EXPECT_FALSE(busy->isEnabled());
    // A second copy of the same group while the first runs does nothing.
    page->copyDefaultGroup(service->defaultGroupsOfCurrentAirport().first());
    EXPECT_EQ(api.count(QStringLiteral("user.fork_default_rule_group")), 2);

    api.release(QStringLiteral("user.fork_default_rule_group"));
    waitFor([] { return RulePageHarness::toastText() == QStringLiteral("已复制为可编辑规则组"); });
    EXPECT_TRUE(page->copyingGroups().isEmpty());
    EXPECT_EQ(page->openSubscriptionId(), std::optional<QString>(QStringLiteral("fork-airport_block")));
    EXPECT_TRUE(ui.shown(QStringLiteral("rule_subscription_detail")));
    EXPECT_TRUE(page->handleBack());
    ui.settle();
    EXPECT_TRUE(ui.shown(QStringLiteral("sub-fork-airport_block")));
    RuleSubscriptions::setInstance(nullptr);
}

TEST_F(RuleSubListTest, TheListItsDetailAndItsRulesUseTheKitsButtonsAndSwitches)
{
    RuleSubscriptions::setInstance(service.get());
    api.defaultGroupsJson = { Json { { "group_id", "airport_block" }, { "name", "Ads" }, { "category", "block" }, { "entry_count", 2 } } };
    api.defaultGroupEntries.insert(QStringLiteral("airport_block"), entries(2));
    api.addSubscription(QStringLiteral("mine"), entries(3));
    api.subscriptions.last().source = RuleSubscriptionSource::userManaged;
    openLoaded();
    ASSERT_TRUE(ui.tapKey(QStringLiteral("airport_default_rules_expansion")));
    ASSERT_TRUE(ui.shown(QStringLiteral("airport_default_group_airport_block_copy")));
    ASSERT_TRUE(ui.shown(QStringLiteral("airport_default_group_airport_block_switch")));
    EXPECT_EQ(stockControls(ui.window), QStringList());

    // The rows built again while a copy runs.
    api.holdNext(QStringLiteral("user.fork_default_rule_group"));
    ASSERT_TRUE(ui.tapKey(QStringLiteral("airport_default_group_airport_block_copy")));
    waitFor([this] { return api.count(QStringLiteral("user.fork_default_rule_group")) == 1; });
    EXPECT_EQ(stockControls(ui.window), QStringList());
    api.release(QStringLiteral("user.fork_default_rule_group"));
    waitFor([] { return RulePageHarness::toastText() == QStringLiteral("已复制为可编辑规则组"); });

    // The copy's detail, then its rules.
    ASSERT_TRUE(ui.shown(QStringLiteral("rule_subscription_detail")));
    EXPECT_EQ(stockControls(ui.window), QStringList());
    ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_detail_edit")));
    ASSERT_TRUE(ui.shown(QStringLiteral("rule_sub_editor")));
    EXPECT_EQ(stockControls(ui.window), QStringList());
    RuleSubscriptions::setInstance(nullptr);
}

// With the airport card open in a 900 x 640 window the list reaches the bottom: the floating
// Import File and Add Subscription buttons sit in their own strip below it, so no row's switch
// or delete button is ever under them, at the top of the list or scrolled to its end.
TEST_F(RuleSubListTest, TheFloatingButtonsNeverCoverTheList)
{
    api.defaultGroupsJson = { Json { { "group_id", "airport_block" }, { "name", "Ads" }, { "category", "block" }, { "entry_count", 2 } },
        Json { { "group_id", "airport_direct" }, { "name", "China" }, { "category", "direct" }, { "entry_count", 2 } } };
    for (int i = 0; i < 4; ++i) {
        api.addSubscription(QStringLiteral("mine%1").arg(i), entries(3));
        api.subscriptions.last().source = RuleSubscriptionSource::userManaged;
    }
    ui.window.resize(900, 640);
    ui.navigator->resize(ui.window.size());
    RuleSubList* page = openLoaded();
    ASSERT_TRUE(ui.tapKey(QStringLiteral("airport_default_rules_expansion")));
    ui.settle();
    auto* scroll = ui.find<QScrollArea>(QStringLiteral("rule_subscription_scroll"));
    QWidget* buttons = ui.shown(QStringLiteral("rule_subscription_floating_buttons"));
    ASSERT_TRUE(scroll && buttons);
    const QRect viewport(scroll->viewport()->mapTo(page, QPoint(0, 0)), scroll->viewport()->size());
    const QRect floating(buttons->mapTo(page, QPoint(0, 0)), buttons->size());
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the list is taller than the window";
    EXPECT_FALSE(viewport.intersects(floating)) << "viewport bottom " << viewport.bottom() << ", buttons top " << floating.top();
    for (const char* key : { "rule_subscription_file_import", "rule_subscription_add" })
        EXPECT_TRUE(ui.shown(QString::fromLatin1(key))) << key;
}

TEST_F(RuleSubListTest, ARefreshMarksTheUpdatedRowsForFourSecondsAndAFailureStaysInTheErrorCard)
{
    api.addSubscription(QStringLiteral("s1"), entries(1));
    api.addSubscription(QStringLiteral("s2"), entries(1));
    RuleSubList* page = openLoaded();
    api.updatedOnRefresh = { QStringLiteral("s1") };
    ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_subscription_refresh")));
    waitFor([page] { return !page->isRefreshing(); });
    EXPECT_TRUE(ui.shown(QStringLiteral("sub-s1-refreshed")));
    EXPECT_FALSE(ui.shown(QStringLiteral("sub-s2-refreshed")));
    advance(std::chrono::milliseconds(3900));
    ui.settle();
    EXPECT_TRUE(ui.shown(QStringLiteral("sub-s1-refreshed")));
    advance(std::chrono::milliseconds(200));
    ui.settle();
    EXPECT_FALSE(ui.shown(QStringLiteral("sub-s1-refreshed")));

    api.failNext(QStringLiteral("user.refresh_rule_subscriptions"), RuleSubscriptionException(4299, QStringLiteral("busy")));
    ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_subscription_refresh")));
    waitFor([page] { return !page->isRefreshing(); });
    EXPECT_TRUE(ui.text(QStringLiteral("rule_subscription_error_text")).startsWith(QStringLiteral("刷新失败,请稍后重试\n关联ID: ")))
        << ui.text(QStringLiteral("rule_subscription_error_text")).toStdString();
    EXPECT_EQ(RulePageHarness::toastText(), ui.text(QStringLiteral("rule_subscription_error_text")));
}

TEST_F(RuleSubListTest, ASubscriptionAddedThroughTheDialogIsListedWithItsToast)
{
    RuleSubscriptions::setInstance(service.get());
    openLoaded();
    ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_subscription_add")));
    waitFor([this] { return ui.shown(QStringLiteral("rule_sub_add_dialog")) != nullptr; });
    ui.find<AppTextField>(QStringLiteral("rule_subscription_url"))->setText(QStringLiteral("https://rules.example.org/streaming.list"));
    ui.find<AppTextField>(QStringLiteral("rule_subscription_name"))->setText(QStringLiteral("Streaming"));
    ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_subscription_preview_action")));
    waitFor([this] { return ui.shown(QStringLiteral("rule_subscription_preview_result")) != nullptr; });
    ASSERT_TRUE(ui.tapKey(QStringLiteral("rule_subscription_add_action")));
    waitFor([this] { return ui.shown(QStringLiteral("rule_subscription_completed")) != nullptr; });
    advance(std::chrono::milliseconds(1300));
    waitFor([] { return RulePageHarness::toastText() == QStringLiteral("已添加 \"Streaming\",共 1 条规则"); });
    EXPECT_FALSE(ui.shown(QStringLiteral("rule_sub_add_dialog")));
    EXPECT_TRUE(ui.shown(QStringLiteral("sub-sub-added-1")));
    RuleSubscriptions::setInstance(nullptr);
}

// The page as the root shell shows it: reached from the home page's routing rules entry, with
// a detail open the shell's back action closes the detail first and the sub-page next.
class RuleSubListInShellTest : public RuleSubListTest {
protected:
    RuleSubListInShellTest()
    {
        RuleSubscriptions::setInstance(service.get());
        previousSource = &SettingsSource::instance();
        source = std::make_unique<SettingsServiceSource>(settings);
        SettingsSource::setInstance(source.get());
        SubPageFactory::Services services;
        services.settings = &settings;
        services.rules = deps();
        services.rules.backHandlers = nullptr; // the shell's own list
        factory = std::make_unique<SubPageFactory>(services);
        SubPageFactory::setInstance(factory.get());
    }
    ~RuleSubListInShellTest() override
    {
        shell.reset();
        RulePageHarness::settle();
        SubPageFactory::setInstance(nullptr);
        SettingsSource::setInstance(previousSource);
        RuleSubscriptions::setInstance(nullptr);
    }
    void build(bool rulesAvailable)
    {
        shell.reset();
        RootShellState::Services services;
        services.clock = &clock();
        services.settings = &settings;
        services.windowManager = &windowManager;
        services.disconnect = [] { return Future<bool>::ready(true); };
        services.ruleSubscriptionsAvailable = [rulesAvailable] { return rulesAvailable; };
        auto* state = new RootShellState(RootShellState::Inputs {}, RootShellState::ScreenHooks {}, services);
        shell = std::make_unique<RootShellNew>(state, &windowManager);
        shell->resize(1200, 800);
        shell->show();
        RulePageHarness::settle();
    }
    QWidget* shownInShell(const QString& key) const
    {
        for (QWidget* w : shell->findChildren<QWidget*>(key))
            if (w->isVisibleTo(shell.get()))
                return w;
        return nullptr;
    }
    ShellNavigation& nav() const { return shell->state().navigation(); }

    SettingsSource* previousSource = nullptr;
    std::unique_ptr<SettingsServiceSource> source;
    std::unique_ptr<SubPageFactory> factory;
    FakeWindowManager windowManager;
    std::unique_ptr<RootShellNew> shell;
};

TEST_F(RuleSubListInShellTest, TheHomeEntryOpensThePageAndBackClosesTheDetailBeforeTheSubPage)
{
    build(false);
    EXPECT_FALSE(shownInShell(QStringLiteral("home_manage_routing_rules"))) << "withheld where the tenant has no rule subscriptions";

    api.addSubscription(QStringLiteral("s1"), entries(1));
    build(true);
    QWidget* entry = shownInShell(QStringLiteral("home_manage_routing_rules"));
    ASSERT_TRUE(entry);
    RulePageHarness::tap(entry);
    RulePageHarness::settle();
    EXPECT_EQ(nav().subPage(), SubPage::ruleSubscription);
    auto* page = qobject_cast<RuleSubList*>(shownInShell(QStringLiteral("rule_sub_list")));
    ASSERT_TRUE(page);
    waitFor([page] { return !page->isLoading(); });
    QWidget* row = shownInShell(QStringLiteral("sub-s1"));
    ASSERT_TRUE(row);
    RulePageHarness::tap(row);
    RulePageHarness::settle();
    EXPECT_EQ(page->openSubscriptionId(), std::optional<QString>(QStringLiteral("s1")));
    EXPECT_TRUE(shownInShell(QStringLiteral("rule_subscription_detail")));
    EXPECT_FALSE(shownInShell(QStringLiteral("sub-s1")));
    EXPECT_EQ(BackInterceptors::instance().count(), 1);

    nav().closeSubPage();
    RulePageHarness::settle();
    EXPECT_EQ(nav().subPage(), SubPage::ruleSubscription) << "the first back closes only the detail";
    EXPECT_FALSE(page->openSubscriptionId());
    EXPECT_FALSE(shownInShell(QStringLiteral("rule_subscription_detail")));
    EXPECT_TRUE(shownInShell(QStringLiteral("sub-s1")));
    EXPECT_EQ(BackInterceptors::instance().count(), 0);

    nav().closeSubPage();
    RulePageHarness::settle();
    EXPECT_EQ(nav().subPage(), SubPage::none);
    EXPECT_FALSE(shownInShell(QStringLiteral("rule_sub_list")));
}

TEST_F(RuleSubListInShellTest, ALanguageSwitchRewordsTheOpenPageAsIfItWereBuiltInTheNewLanguage)
{
    LocaleController::instance().setLocale(QLocale(QLocale::English));
    api.addSubscription(QStringLiteral("s1"), entries(1));
    build(true);
    const auto texts = [this] {
        QStringList all;
        for (QLabel* label : shell->findChildren<QLabel*>())
            if (label->isVisibleTo(shell.get()))
                all << label->text();
        for (QAbstractButton* button : shell->findChildren<QAbstractButton*>())
            if (button->isVisibleTo(shell.get()))
                all << button->text();
        all.sort();
        return all;
    };
    const auto open = [this] {
        nav().openRuleSubscriptions();
        RulePageHarness::settle();
        auto* page = qobject_cast<RuleSubList*>(shownInShell(QStringLiteral("rule_sub_list")));
        ASSERT_TRUE(page);
        waitFor([page] { return !page->isLoading(); });
    };
    open();
    const QStringList english = texts();
    LocaleController::instance().setLocale(QLocale(QLocale::Chinese));
    RulePageHarness::settle();
    auto* page = qobject_cast<RuleSubList*>(shownInShell(QStringLiteral("rule_sub_list")));
    ASSERT_TRUE(page);
    waitFor([page] { return !page->isLoading(); });
    const QStringList switched = texts();
    nav().closeSubPage();
    RulePageHarness::settle();
    open();
    EXPECT_NE(switched, english);
    EXPECT_EQ(switched, texts()) << "the switched page reads as one opened in Chinese";
    LocaleController::instance().setLocale(QLocale(QLocale::English));
}

} // namespace
