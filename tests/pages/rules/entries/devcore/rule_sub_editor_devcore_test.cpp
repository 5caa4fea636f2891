// Rules edited on the entries page while a connection runs through the development core: the
// page reloads the core's routing, and the next connection through the local SOCKS listener is
// refused by an added block rule and let through again once the rule is deleted on the page.

#include "app/pages/rules/entries/rule_sub_editor.h"
#include "app/routing/rules/routing_rules_apply.h"
#include "tests/pages/rules/detail/rule_screen_harness.h"
#include "tests/routing/devcore/rule_sets_devcore_fixture.h"

#include <gtest/gtest.h>

namespace {

class EntriesPageThroughDevcore : public RuleSetsThroughDevcore {
protected:
    void SetUp() override
    {
        RuleSetsThroughDevcore::SetUp();
        RuleSubscriptions::setInstance(&subscriptions);
    }
    void TearDown() override
    {
        delete editor;
        RuleSetsThroughDevcore::TearDown();
        RuleSubscriptions::setInstance(nullptr);
    }

    void openEditor()
    {
        RuleSubEditor::Inputs in;
        in.subscription = *subscriptions.findForDetail(QStringLiteral("s1"));
        in.embedded = true;
        in.routing = &apply;
        editor = new RuleSubEditor(in, &ui.window);
        editor->resize(ui.window.size());
        editor->show();
        ASSERT_TRUE(waitUntilTrue([this] { return !editor->isLoading(); }));
    }
    bool waitForToast(const QString& text)
    {
        return waitUntilTrue([&] { return RuleScreenHarness::toast() == text; }, 20000);
    }

    RoutingRulesApply apply { [this] { return service && service->connected(); }, [this] { return service->applyRoutingUpdate(); } };
    RuleScreenHarness ui;
    RuleSubEditor* editor = nullptr;
};

TEST_F(EntriesPageThroughDevcore, ARuleAddedOnThePageDecidesTheNextConnection)
{
    api.addSubscription(QStringLiteral("s1"), { RuleEntry(QStringLiteral("127.0.0.1"), RuleEntryAction::direct) });
    const std::unique_ptr<TunnelUnderTest> connected = connectInRuleMode();
    ASSERT_TRUE(connected);
    expectEcho(socksConnect(uint16_t(local.socksPort), "blocked.localhost", echo.port()), "open before the edit");

    openEditor();
    editor->addEntry(RuleEntry(QStringLiteral("blocked.localhost"), RuleEntryAction::block));
    ASSERT_TRUE(waitForToast(QStringLiteral("本地分流规则已应用"))) << RuleScreenHarness::toast().toStdString();
    EXPECT_TRUE(service->connected()) << "reloaded without a reconnect";
    int reply = -1;
    EXPECT_LT(socksConnect(uint16_t(local.socksPort), "blocked.localhost", echo.port(), &reply), 0);
    EXPECT_NE(reply, 0) << "the added block rule refuses the connection";
    expectEcho(socksConnect(uint16_t(local.socksPort), "open.localhost", echo.port()), "other names pass");

    // Deleting the rule on the page lets the name through again.
    QWidget* row = ui.find("entry_block_blocked.localhost");
    ASSERT_TRUE(row);
    RuleScreenHarness::tap(row->findChild<QWidget*>(QStringLiteral("rule_entry_delete")));
    ui.answer(true);
    ASSERT_TRUE(waitUntilTrue([this] { return api.count(QStringLiteral("user.update_rule_entries")) == 2; }, 20000));
    // The success toast of the add is still up, so the reload is seen by the route it gives.
    EXPECT_TRUE(waitUntilTrue(
        [this] {
            const int fd = socksConnect(uint16_t(local.socksPort), "blocked.localhost", echo.port());
            if (fd < 0)
                return false;
            ::close(fd);
            return true;
        },
        20000))
        << "still refused after the delete";
    expectEcho(socksConnect(uint16_t(local.socksPort), "blocked.localhost", echo.port()), "unblocked");
    EXPECT_TRUE(service->connected());

    disconnect(*connected);
}

TEST_F(EntriesPageThroughDevcore, AnEditWithoutAConnectionIsSavedForTheNextOne)
{
    api.addSubscription(QStringLiteral("s1"), { RuleEntry(QStringLiteral("127.0.0.1"), RuleEntryAction::direct) });
    ASSERT_TRUE(waitUntilReady(subscriptions.refresh()));
    openEditor();
    editor->addEntry(RuleEntry(QStringLiteral("blocked.localhost"), RuleEntryAction::block));
    ASSERT_TRUE(waitForToast(QStringLiteral("规则已保存到本机，将在下次连接时生效"))) << RuleScreenHarness::toast().toStdString();
}

} // namespace
