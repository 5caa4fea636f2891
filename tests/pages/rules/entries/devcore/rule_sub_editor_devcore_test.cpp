// Rules edited on the entries page while a connection runs through the development core: the
// page reloads the core's routing, and the next connection through the local SOCKS listener is
// refused by an added block rule and let through again once the rule is deleted on the page.

#include "app/connection/disconnect_sequence.h"
#include "app/pages/rules/entries/rule_sub_editor.h"
#include "app/routing/routing_core_port.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rules/geo_capability.h"
#include "app/routing/rules/routing_rules.h"
#include "app/routing/rules/routing_rules_apply.h"
#include "app/routing/rules/rule_blob_fetcher.h"
#include "tests/connection/devcore/connect_devcore_fixture.h"
#include "tests/pages/rules/detail/rule_screen_harness.h"
#include "tests/support/fake_geo_core_access.h"
#include "tests/support/fake_routing_rules_api.h"
#include "tests/support/fake_rule_account_context.h"
#include "tests/support/fake_rule_blob_access.h"
#include "tests/support/fake_rule_set_api.h"
#include "tests/transport/scripted_http_server.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace {

class EntriesPageThroughDevcore : public ConnectThroughDevcore {
protected:
    void SetUp() override
    {
        access.origin = blobServer.origin();
        blobServer.setHandler([this](QTcpSocket* socket, const ReceivedRequest& request) {
            const QString digest = QString::fromLatin1(request.target).section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0);
            socket->write(api.blobs.contains(digest) ? ScriptedHttpServer::reply(200, api.blobs.value(digest))
                                                     : ScriptedHttpServer::reply(404, "missing"));
        });
        rulesApi.token.reset(); // no airport pack: only the user's rule set routes
        routingPort = std::make_shared<RoutingCorePort>(RoutingCorePort::Neighbours { [this]() -> RoutingRules& { return rules; },
            [this]() -> RuleSubscriptions& { return subscriptions; }, [](const Json&) {}, &buildCoreRoutingForCore });
        ConnectThroughDevcore::SetUp();
        RuleSubscriptions::setInstance(&subscriptions);
    }
    void TearDown() override
    {
        delete editor;
        ConnectThroughDevcore::TearDown();
        RuleSubscriptions::setInstance(nullptr);
    }

    struct TunnelUnderTest {
        explicit TunnelUnderTest(EntriesPageThroughDevcore& t)
            : seq(t.sequence())
            , down(*t.service)
            , tunnel({ t.service.get(), &seq, &down, [&t] { return t.subscriptions.ensureMetadataForConnect(); }, {}, &t.lifecycle })
        {
        }
        ConnectSequence seq;
        DisconnectSequence down;
        Tunnel tunnel;
    };

    std::unique_ptr<TunnelUnderTest> connectInRuleMode()
    {
        EXPECT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
        auto t = std::make_unique<TunnelUnderTest>(*this);
        Future<NodeSwitchResult> up = t->tunnel.connectNode(shadowsocksNode(ss), std::nullopt, true, RouteMode::rule);
        EXPECT_TRUE(waitUntilReady(up, 40000));
        if (!up.isReady() || up.hasError() || !up.result().ok) {
            ADD_FAILURE() << "no connection: " << service->lastError().value_or(QStringLiteral("(no error)")).toStdString();
            return nullptr;
        }
        return t;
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

    std::optional<ChildProcess> ss;
    FakeRuleAccountContext account;
    FakeRuleSetApi api;
    std::shared_ptr<FakePreferencesStore> ruleStore = std::make_shared<FakePreferencesStore>();
    FakeRuleBlobAccess access;
    ScriptedHttpServer blobServer;
    RuleBlobFetcher fetcher { access, {}, Clock::instance() };
    QTemporaryDir ruleDir;
    FakeRoutingRulesApi rulesApi;
    FakeGeoCoreAccess geoCore;
    GeoCapability geo { geoCore, [] { return std::optional<QByteArray>(); } };
    RoutingRules rules { account, rulesApi, fetcher, geo, [this] { return ruleDir.path(); } };
    RuleSubscriptions subscriptions { RuleSubscriptions::Neighbours {
        account, api, fakePreferencesSource(ruleStore), fetcher, [this] { return ruleDir.path(); } } };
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

    Future<bool> stopped = connected->tunnel.disconnect();
    ASSERT_TRUE(waitUntilReady(stopped, 15000));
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
