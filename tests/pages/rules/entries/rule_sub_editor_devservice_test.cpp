// The entries page by key against the service double: paging through 10,000 rules, an edit
// while a page is in flight, a rule that exists already, a delete the cloud refuses, a failed
// first page, and the search that waits 300 ms after the last keystroke (virtual time).

#include "app/pages/rules/entries/rule_entry_list_view.h"
#include "app/pages/rules/entries/rule_sub_editor.h"
#include "app/presenters/rules/rule_entry_paging.h"
#include "tests/pages/rules/detail/rule_screen_harness.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/dev_service_rule_subscriptions.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Runs the rule editor page against a service double that a test can fill with rules, slow down or
// make refuse through its /control routes. A test usually creates a group, refreshes the local
// listing, opens the editor on it, and then compares the page's entries, rows and toasts with what
// the service received. A fault must be posted before the request it is meant to hit, so one for
// the first page comes before openEditor(). Replies are awaited with waitFor(), while the search
// delay is stepped with advance().
class EntriesPageDevservice : public DevServiceSuite<VirtualTimeTest, 43> {
protected:
    void SetUp() override
    {
        DevServiceSuite::SetUp();
        if (setUpStopped())
            return;
        // The mutation journal stamps requests with the wall time the service checks.
        clock().setWallTime(QDateTime::currentDateTimeUtc());
        // Clears faults before the first request, so that none with uses left can hit the setup or
        // this test's own calls.
        service->control(QStringLiteral("DELETE"), QStringLiteral("/control/faults"));
        rules = std::make_unique<DevServiceRuleSubscriptions>(*service, QStringLiteral("dev-rules-entries"), dir.path());
        ASSERT_TRUE(rules->ready());
        rules->removeAllButSeed();
        RuleSubscriptions::setInstance(rules->subscriptions.get());
    }
    // The editor goes first, while the routing object and the subscriptions instance it works with
    // still exist. The ten seconds then let timers that are still due run out before the instance
    // is cleared.
    void TearDown() override
    {
        delete editor;
        advance(10s);
        RuleSubscriptions::setInstance(nullptr);
    }

    // A group on the service with n rules "n<i>.t", all direct, listed locally.
    RuleSubscription makeGroup(int n)
    {
        // The first rule already fits the n<i>.t pattern, so makeGroup(3) ends up with n0.t, n1.t
        // and n2.t.
        const QString id = rules->createGroup(QStringLiteral("Bulk"), { RuleEntry(QStringLiteral("n0.t"), RuleEntryAction::direct) });
        // More rules than one upload may carry: the service fills the group itself.
        service->control(QStringLiteral("POST"), QStringLiteral("/control/rules"),
            Json { { "fill_group", { { "id", id.toStdString() }, { "count", n } } } });
        // The fill happened on the service, behind the local listing, so the entry count found
        // below is right only after this refresh.
        EXPECT_TRUE(waitUntilReady(rules->subscriptions->refresh(true), 30000));
        const std::optional<RuleSubscription> s = rules->subscriptions->findForDetail(id);
        EXPECT_TRUE(s);
        // An empty subscription lets the caller go on to a failed check instead of reading an
        // empty optional.
        return s.value_or(RuleSubscription {});
    }
    // Returns without waiting for the first page, so a test can act while it is still in flight;
    // the others call waitForPage() next.
    void openEditor(const RuleSubscription& s)
    {
        RuleSubEditor::Inputs in;
        in.subscription = s;
        in.embedded = true;
        in.onChanged = [this] { ++changed; };
        in.routing = &routing;
        editor = new RuleSubEditor(in, &ui.window);
        editor->resize(ui.window.size());
        editor->show();
    }
    bool waitFor(const std::function<bool()>& done, int limitMs = 30000) { return waitUntilTrue(done, limitMs); }
    // Waits for the load to end, not to succeed: a failed page ends the wait as well, and the
    // caller has to check errorText() or the entries.
    bool waitForPage()
    {
        return waitFor([this] { return !editor->isLoading(); });
    }
    // Counts the logged requests whose JSON contains op anywhere, each at most once. The log keeps
    // growing until /control/requests is deleted, so a test clears it just before the part it
    // wants to count.
    int requestsOf(const char* op) const
    {
        int n = 0;
        for (const Json& r : service->requests())
            n += r.dump().find(op) != std::string::npos ? 1 : 0;
        return n;
    }

    QTemporaryDir dir;
    std::unique_ptr<DevServiceRuleSubscriptions> rules;
    RuleScreenHarness ui;
    // Reports no connection, so edits in these tests are about saving and syncing, with no running
    // core to reload.
    RoutingRulesApply routing { [] { return false; }, [] { return Future<bool>::ready(false); } };
    RuleSubEditor* editor = nullptr;
    // Number of onChanged calls from the editor.
    int changed = 0;
};

TEST_F(EntriesPageDevservice, ScrollingPagesThroughTenThousandRules)
{
    const RuleSubscription s = makeGroup(10000);
    ASSERT_EQ(s.entryCount, 10000);
    // Drops the requests made while the group was set up, so the count of 50 further down covers
    // the page's own loads.
    service->control(QStringLiteral("DELETE"), QStringLiteral("/control/requests"));
    openEditor(s);
    ASSERT_TRUE(waitForPage());
    EXPECT_EQ(editor->loadedEntries().size(), 200) << "the service's page size";
    auto* list = ui.find<RuleEntryListView>("rule_entry_list");
    ASSERT_TRUE(list);
    EXPECT_TRUE(ui.find("rule_entry_load_more"));
    EXPECT_TRUE(list->rowFor(QStringLiteral("entry_direct_n0.t")));
    EXPECT_LT(list->findChildren<RuleEntryRow*>().size(), 60) << "only rows near the viewport exist";

    int pages = 1;
    // The first page is already in, so 49 scrolls to the end bring 200 rules each and pages stops
    // at 50. The limit of 60 ends the loop if the page never reports that it is exhausted.
    while (!editor->isExhausted() && pages < 60) {
        const qsizetype before = editor->loadedEntries().size();
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
        // Waits for both growth and the end of the load, since isLoading() alone could still be
        // false before the scroll has started a request.
        ASSERT_TRUE(waitFor([&] { return editor->loadedEntries().size() > before && !editor->isLoading(); })) << "page " << pages;
        ++pages;
    }
    EXPECT_EQ(pages, 50);
    const RuleEntryList& loaded = editor->loadedEntries();
    ASSERT_EQ(loaded.size(), 10000);
    EXPECT_EQ(loaded.first().host, QStringLiteral("n0.t"));
    EXPECT_EQ(loaded.last().host, QStringLiteral("n9999.t"));
    // The size alone would miss a rule listed twice in place of another; 10,000 distinct hosts
    // rule that out.
    QSet<QString> hosts;
    for (const RuleEntry& e : loaded)
        hosts.insert(e.host);
    EXPECT_EQ(hosts.size(), 10000);
    EXPECT_FALSE(ui.find("rule_entry_load_more")) << "the last page removes the footer";
    EXPECT_FALSE(ui.find("rule_entry_loading"));
    EXPECT_EQ(requestsOf("user.list_rule_entries"), 50);
    // The last page made the list longer, so the bar is moved to its new maximum. The row for
    // n9999.t must now exist and the one for n0.t must be gone, as rows follow the viewport.
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    EXPECT_TRUE(list->rowFor(QStringLiteral("entry_direct_n9999.t")));
    EXPECT_FALSE(list->rowFor(QStringLiteral("entry_direct_n0.t")));
}

TEST_F(EntriesPageDevservice, APageArrivingAfterAnAddKeepsTheNewRow)
{
    const RuleSubscription s = makeGroup(3);
    // Holds back only the first listing, by 1.5 seconds, which leaves time to add a rule before
    // the page arrives.
    service->control(QStringLiteral("POST"), QStringLiteral("/control/faults"),
        Json { { "route", "*" }, { "operation", "user.list_rule_entries" }, { "delay_ms", 1500 }, { "count", 1 } });
    openEditor(s);
    // Makes sure the add really happens during the load; with the page already in, the test would
    // prove nothing about the overlap.
    ASSERT_TRUE(editor->isLoading());
    editor->addEntry(RuleEntry(QStringLiteral("domain:late.velmora.test"), RuleEntryAction::block));
    // Four is the three listed rules plus the added one: the arriving page must merge with the new
    // row, not replace it.
    ASSERT_TRUE(waitFor([this] { return !editor->isLoading() && editor->loadedEntries().size() == 4; }));
    ASSERT_TRUE(waitFor([this] { return changed == 1; }));
    const RuleEntryList& loaded = editor->loadedEntries();
    EXPECT_EQ(loaded.first().host, QStringLiteral("domain:late.velmora.test"));
    EXPECT_EQ(loaded.first().action, RuleEntryAction::block);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(indexOfKey(loaded, QStringLiteral("n%1.t").arg(i)), -1) << i;
    // The cloud took it: the service lists it too.
    ASSERT_TRUE(waitFor([this, &s] { return rules->subscriptions->pendingChangeCount(s.id) == 0; }));
    // Asks the service directly, past the editor's own list, so the total shows what was really
    // stored there.
    const RuleEntryPage page = awaitTaskReal(rules->api.listRuleEntries(s.id, std::nullopt, std::nullopt, std::nullopt), 20000);
    EXPECT_EQ(page.total, 4);
}

TEST_F(EntriesPageDevservice, AddingARuleThatIsListedWithTheSameActionSendsNothing)
{
    const RuleSubscription s = makeGroup(3);
    openEditor(s);
    ASSERT_TRUE(waitForPage());
    service->control(QStringLiteral("DELETE"), QStringLiteral("/control/requests"));
    // Typed with a capital N while the group holds n1.t, so the duplicate has to be found
    // regardless of case.
    ui.addRuleThroughDialog(QStringLiteral("N1.t"), "add_rule_entry_action_direct");
    RuleScreenHarness::processEvents();
    EXPECT_EQ(RuleScreenHarness::toast(), QStringLiteral("规则已存在"));
    EXPECT_EQ(editor->loadedEntries().size(), 3);
    EXPECT_EQ(requestsOf("user.update_rule_entries"), 0);

    // Another action: the question offers the change.
    editor->addEntry(RuleEntry(QStringLiteral("n1.t"), RuleEntryAction::proxy));
    RuleScreenHarness::processEvents();
    ASSERT_TRUE(ui.find("confirm_dialog"));
    EXPECT_EQ(ui.find<QWidget>("confirm_dialog_confirm")->findChild<QLabel*>()->text(), QStringLiteral("改为当前动作"));
    ui.answer(true);
    ASSERT_TRUE(waitFor([this] { return changed == 1; }));
    // Still index 1, between n0.t and n2.t: the change replaces the action in place and does not
    // move the rule or add a second one.
    EXPECT_EQ(editor->loadedEntries()[1].action, RuleEntryAction::proxy);
    EXPECT_TRUE(ui.find("entry_proxy_n1.t"));
    EXPECT_TRUE(waitFor([this, &s] { return rules->subscriptions->pendingChangeCount(s.id) == 0; })) << "the cloud took the change";
}

TEST_F(EntriesPageDevservice, ADeleteTheCloudRefusesStaysDeletedHereWithTheWarning)
{
    const RuleSubscription s = makeGroup(3);
    openEditor(s);
    ASSERT_TRUE(waitForPage());
    // The count of 10 keeps the refusal going for repeated uploads, so a retry during the test
    // does not clear the pending change.
    service->control(QStringLiteral("POST"), QStringLiteral("/control/faults"),
        Json { { "route", "*" }, { "operation", "user.update_rule_entries" }, { "inner_code", 4299 }, { "message", "暂不可用" },
            { "count", 10 } });
    RuleScreenHarness::tap(ui.find("entry_direct_n2.t")->findChild<QWidget*>(QStringLiteral("rule_entry_delete")));
    ASSERT_TRUE(ui.find("confirm_dialog"));
    ui.answer(true);
    ASSERT_TRUE(waitFor([] { return RuleScreenHarness::toast() == QStringLiteral("本地规则可继续使用，云端同步失败，将保留并等待重试"); }))
        << RuleScreenHarness::toast().toStdString();
    // The local delete stands although the upload failed: the rule is out of the list, one change
    // stays pending, and onChanged has still been called once.
    EXPECT_EQ(indexOfKey(editor->visibleEntries(), QStringLiteral("n2.t")), -1);
    EXPECT_FALSE(ui.find("entry_direct_n2.t"));
    EXPECT_EQ(rules->subscriptions->pendingChangeCount(s.id), 1);
    EXPECT_EQ(ui.text("rule-entry-pending-sync"), QStringLiteral("1 项更改已保存在本机，等待云端同步；下方包含待同步规则。"));
    EXPECT_EQ(changed, 1);
}

TEST_F(EntriesPageDevservice, AFailedFirstPageShowsTheTracedTextAndTheLoadMoreButton)
{
    const RuleSubscription s = makeGroup(3);
    // Only one listing fails, so the tap on the load more button below gets a normal page.
    service->control(QStringLiteral("POST"), QStringLiteral("/control/faults"),
        Json { { "route", "*" }, { "operation", "user.list_rule_entries" }, { "inner_code", 4204 }, { "message", "规则订阅不存在" },
            { "count", 1 } });
    // Has to exist before openEditor(), which starts the load whose failure is logged.
    AppLogCapture log;
    openEditor(s);
    ASSERT_TRUE(waitForPage());
    ASSERT_TRUE(editor->errorText());
    // Compared by its beginning because more text follows, including the 关联ID part checked next.
    EXPECT_TRUE(editor->errorText()->startsWith(QStringLiteral("加载规则失败,请稍后重试")));
    EXPECT_TRUE(editor->errorText()->contains(QStringLiteral("关联ID")));
    EXPECT_TRUE(RuleScreenHarness::toast().startsWith(QStringLiteral("加载规则失败,请稍后重试")));
    EXPECT_EQ(log.startingWith(QStringLiteral("[RuleSubEditor] list_rule_entries failed for id=") + s.id + QStringLiteral(": ")).size(), 1);

    // The same button that fetches further pages also retries the failed first one; success clears
    // the error and brings all three rules.
    RuleScreenHarness::tap(ui.find("rule_entry_load_more"));
    ASSERT_TRUE(waitForPage());
    EXPECT_FALSE(editor->errorText());
    EXPECT_EQ(editor->loadedEntries().size(), 3);
}

TEST_F(EntriesPageDevservice, TheSearchFiltersByHost300MsAfterTypingStops)
{
    RuleEntryList list = { RuleEntry(QStringLiteral("domain:Alpha.velmora.test"), RuleEntryAction::direct),
        RuleEntry(QStringLiteral("domain:beta.velmora.test"), RuleEntryAction::proxy),
        RuleEntry(QStringLiteral("domain:alphabet.velmora.test"), RuleEntryAction::block) };
    const QString id = rules->createGroup(QStringLiteral("Search"), list);
    ASSERT_TRUE(waitUntilReady(rules->subscriptions->refresh(true), 30000));
    openEditor(*rules->subscriptions->findForDetail(id));
    ASSERT_TRUE(waitForPage());
    auto* field = ui.find<QLineEdit>("rule_entry_search");
    ASSERT_TRUE(field);

    // The query is applied trimmed and in lower case: " ALP" and "HA " together become "alpha".
    QTest::keyClicks(field, QStringLiteral(" ALP"));
    advance(299ms);
    EXPECT_EQ(editor->query(), QString());
    EXPECT_EQ(editor->visibleEntries().size(), 3);
    QTest::keyClicks(field, QStringLiteral("HA "));
    // 598 ms have now passed since the first keys but only 299 since the last ones, so the filter
    // must still be idle; the next millisecond completes the 300.
    advance(299ms);
    EXPECT_EQ(editor->query(), QString()) << "each keystroke restarts the wait";
    advance(1ms);
    EXPECT_EQ(editor->query(), QStringLiteral("alpha"));
    const RuleEntryList shown = editor->visibleEntries();
    // Matches are by substring and ignore case: "alpha" finds Alpha and alphabet, but not beta.
    ASSERT_EQ(shown.size(), 2);
    EXPECT_TRUE(ui.find("entry_direct_domain:Alpha.velmora.test"));
    EXPECT_FALSE(ui.find("entry_proxy_domain:beta.velmora.test"));
}

} // namespace
