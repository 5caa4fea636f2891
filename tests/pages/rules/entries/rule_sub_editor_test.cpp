// The entries page over a fake service: a local edit that fails is undone with its message, and
// the merge of a rule file takes the page's filter as the default action, refuses a file whose
// rules conflict, and sends nothing for rules already listed.

#include "app/pages/rules/entries/rule_sub_editor.h"
#include "rule_subscriptions_fixture.h"
#include "tests/pages/rules/detail/rule_screen_harness.h"

#include <QFile>

using namespace std::chrono_literals;

namespace {

class EditorPage : public RuleSubscriptionsTest {
protected:
    EditorPage()
    {
        RuleSubscriptions::setInstance(service.get());
        api.addSubscription(QStringLiteral("s1"), { entry("a.example", RuleEntryAction::block), entry("b.example") });
    }
    ~EditorPage() override
    {
        delete editor;
        advance(10s);
        RuleSubscriptions::setInstance(nullptr);
    }
    void open(std::optional<RuleEntryAction> filter = std::nullopt)
    {
        ASSERT_TRUE(waitUntilReady(service->refresh()));
        drain();
        RuleSubEditor::Inputs in;
        in.subscription = *service->findForDetail(QStringLiteral("s1"));
        in.embedded = true;
        in.actionFilter = filter;
        in.routing = &routing;
        editor = new RuleSubEditor(in, &ui.window);
        editor->resize(ui.window.size());
        editor->show();
        drain();
        ASSERT_FALSE(editor->isLoading());
    }
    QString file(const char* text)
    {
        const QString path = dir.filePath(QStringLiteral("rules-%1.list").arg(++files));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return path;
    }
    void settle()
    {
        drain();
        RuleScreenHarness::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // closed dialogs go
    }

    RuleScreenHarness ui;
    RoutingRulesApply routing { [] { return false; }, [] { return Future<bool>::ready(false); } };
    RuleSubEditor* editor = nullptr;
    int files = 0;
};

TEST_F(EditorPage, AnAddTheLocalRulesRefuseIsUndoneWithItsMessage)
{
    open();
    editor->addEntry(entry("lonely", RuleEntryAction::proxy));
    settle();
    EXPECT_EQ(editor->loadedEntries().size(), 2);
    EXPECT_FALSE(ui.find("entry_proxy_lonely"));
    EXPECT_TRUE(RuleScreenHarness::toast().startsWith(QStringLiteral("这些规则本机都不支持，未做改动")));
    EXPECT_EQ(api.count(QStringLiteral("user.update_rule_entries")), 0);
}

TEST_F(EditorPage, AFilteredPageMergesAFileWithItsActionWithoutAsking)
{
    open(RuleEntryAction::block);
    ASSERT_EQ(editor->visibleEntries().size(), 1);
    editor->mergeImportFile(file("new1.example\n# a comment\nDOMAIN-SUFFIX,new2.example,REJECT\n"));
    settle();
    EXPECT_FALSE(ui.find("rule_default_action_dialog"));
    ASSERT_TRUE(ui.find("rule_merge_confirm_dialog"));
    EXPECT_EQ(ui.text("rule_import_summary_headline"), QStringLiteral("可导入 2 条"));
    RuleScreenHarness::tap(ui.find("rule_merge_confirm"));
    settle();
    EXPECT_EQ(RuleScreenHarness::toast(), QStringLiteral("已在本机合并 2 条规则"));
    const QList<FakeRuleSetApi::Call> sent = api.callsOf(QStringLiteral("user.update_rule_entries"));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(compactJsonText(sent[0].params["add"]),
        QStringLiteral(R"([{"host":"domain:new1.example","action":"block"},{"host":"domain:new2.example","action":"block"}])"));
    EXPECT_EQ(editor->visibleEntries().size(), 3);
    EXPECT_TRUE(ui.find("entry_block_domain:new1.example"));
}

TEST_F(EditorPage, AFileOfListedRulesSendsNothingAndConflictsAreRefused)
{
    open();
    // Without a filter the default action is asked for first; cancelling ends the merge.
    editor->mergeImportFile(file("x.example\n"));
    settle();
    ASSERT_TRUE(ui.find("rule_default_action_dialog"));
    RuleScreenHarness::tap(ui.find("rule_default_action_cancel"));
    settle();
    EXPECT_FALSE(ui.find("rule_merge_confirm_dialog"));

    editor->mergeImportFile(file("DOMAIN-SUFFIX,ads.test,DIRECT\nDOMAIN-SUFFIX,ADS.test,REJECT\n"));
    settle();
    RuleScreenHarness::tap(ui.find("rule_default_action_proxy"));
    settle();
    EXPECT_TRUE(RuleScreenHarness::toast().startsWith(QStringLiteral("文件中同一规则存在不同动作，请先消除 1 处冲突")));
    EXPECT_FALSE(ui.find("rule_merge_confirm_dialog"));

    editor->mergeImportFile(file("# only a comment\n"));
    settle();
    RuleScreenHarness::tap(ui.find("rule_default_action_proxy"));
    settle();
    EXPECT_EQ(RuleScreenHarness::toast(), QStringLiteral("文件中没有可导入的规则"));

    editor->mergeImportFile(file("DOMAIN-SUFFIX,a.example,REJECT\nb.example\n"));
    settle();
    RuleScreenHarness::tap(ui.find("rule_default_action_direct"));
    settle();
    RuleScreenHarness::tap(ui.find("rule_merge_confirm"));
    settle();
    EXPECT_EQ(RuleScreenHarness::toast(), QStringLiteral("这些规则已经存在"));
    EXPECT_EQ(api.count(QStringLiteral("user.update_rule_entries")), 0);
}

} // namespace
