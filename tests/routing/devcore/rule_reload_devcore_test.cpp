// A user's rule set edited on this machine while connected: the edit is reloaded into the
// running development core without a reconnect, and the next connection through the local
// SOCKS listener is routed (or refused) by the edited rules, as the core's flow records show.

#include "app/connection/disconnect_sequence.h"
#include "app/routing/routing_core_port.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rules/geo_capability.h"
#include "app/routing/rules/routing_rules.h"
#include "app/routing/rules/routing_rules_apply.h"
#include "app/routing/rules/rule_blob_fetcher.h"
#include "tests/connection/devcore/connect_devcore_fixture.h"
#include "tests/support/fake_geo_core_access.h"
#include "tests/support/fake_routing_rules_api.h"
#include "tests/support/fake_rule_account_context.h"
#include "tests/support/fake_rule_blob_access.h"
#include "tests/support/fake_rule_set_api.h"
#include "tests/transport/scripted_http_server.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace {

class RuleReloadThroughDevcore : public ConnectThroughDevcore {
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
    }

    // The newest flow record of the core for host:port.
    Json lastFlowTo(const std::string& host, uint16_t port)
    {
        Future<std::optional<QString>> text = service->fetchRecentFlowsJson(200);
        EXPECT_TRUE(waitUntilReady(text));
        if (!text.isReady() || text.hasError() || !text.result())
            return Json();
        const Json doc = Json::parse(text.result()->toStdString());
        Json found;
        for (const Json& flow : doc.value("flows", Json::array()))
            if (flow.value("target_host", std::string()) == host && flow.value("target_port", 0) == port)
                found = flow;
        return found;
    }

    // A local edit, then the routing reload the rules page asks for.
    RoutingRulesApplyOutcome editAndApply(const RuleEntryList& add, const RuleEntryList& update, const QStringList& remove)
    {
        Future<LocalRuleEditResult> edit = subscriptions.editLocalEntries(QStringLiteral("s1"), add, update, remove);
        EXPECT_TRUE(waitUntilReady(edit));
        EXPECT_FALSE(edit.hasError()) << describeException(edit.error()).toStdString();
        RoutingRulesApply apply([this] { return service->connected(); }, [this] { return service->applyRoutingUpdate(); });
        Future<RoutingRulesApplyOutcome> applied = apply.applyLocalRoutingRules();
        EXPECT_TRUE(waitUntilReady(applied, 15000));
        return applied.isReady() && !applied.hasError() ? applied.result() : RoutingRulesApplyOutcome::notConnected;
    }

    static RuleEntry rule(const char* host, RuleEntryAction action) { return RuleEntry(QString::fromUtf8(host), action); }

    // The tunnel over the real connect sequence; the rule sets are made ready before each connect.
    struct TunnelUnderTest {
        explicit TunnelUnderTest(RuleReloadThroughDevcore& t)
            : seq(t.sequence())
            , down(*t.service)
            , tunnel({ t.service.get(), &seq, &down, [&t] { return t.subscriptions.ensureMetadataForConnect(); }, {}, &t.lifecycle })
        {
        }
        ConnectSequence seq;
        DisconnectSequence down;
        Tunnel tunnel;
    };

    // Connects in rule mode, proxy only, through a shadowsocks node; null when that failed.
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

    void disconnect(TunnelUnderTest& t)
    {
        Future<bool> stopped = t.tunnel.disconnect();
        ASSERT_TRUE(waitUntilReady(stopped, 15000));
        EXPECT_FALSE(service->connected());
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
};

TEST_F(RuleReloadThroughDevcore, AnEditReloadedIntoTheRunningCoreDecidesTheNextConnection)
{
    api.addSubscription(QStringLiteral("s1"), { rule("127.0.0.1", RuleEntryAction::proxy) });
    const std::unique_ptr<TunnelUnderTest> connected = connectInRuleMode();
    ASSERT_TRUE(connected);

    // Without the rule set loopback would go direct (a private range); the rule sends it to the node.
    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), "through the node");
    EXPECT_EQ(lastFlowTo("127.0.0.1", echo.port())["outbound_tag"], "p0");

    // The address now goes direct and the name is blocked; the tunnel stays up.
    ASSERT_EQ(editAndApply({ rule("blocked.localhost", RuleEntryAction::block) }, { rule("127.0.0.1", RuleEntryAction::direct) }, {}),
        RoutingRulesApplyOutcome::applied);
    EXPECT_TRUE(service->connected());
    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), "direct after the reload");
    EXPECT_EQ(lastFlowTo("127.0.0.1", echo.port())["outbound_tag"], "d0");
    int reply = -1;
    EXPECT_LT(socksConnect(uint16_t(local.socksPort), "blocked.localhost", echo.port(), &reply), 0);
    EXPECT_NE(reply, 0) << "the block rule refuses the connection";
    expectEcho(socksConnect(uint16_t(local.socksPort), "open.localhost", echo.port()), "other names are not blocked");
    EXPECT_EQ(lastFlowTo("open.localhost", echo.port())["outbound_tag"], "d0");

    // Removing the block rule lets the name through again.
    ASSERT_EQ(editAndApply({}, {}, { QStringLiteral("blocked.localhost") }), RoutingRulesApplyOutcome::applied);
    expectEcho(socksConnect(uint16_t(local.socksPort), "blocked.localhost", echo.port()), "unblocked");
    EXPECT_EQ(lastFlowTo("blocked.localhost", echo.port())["outbound_tag"], "d0");

    disconnect(*connected);
}

TEST_F(RuleReloadThroughDevcore, AnEditWhileDisconnectedIsNotReloadedAndTheNextConnectCarriesIt)
{
    api.addSubscription(QStringLiteral("s1"), { rule("127.0.0.1", RuleEntryAction::direct) });
    ASSERT_TRUE(waitUntilReady(subscriptions.refresh())); // the rules page lists them first
    EXPECT_EQ(editAndApply({ rule("blocked.localhost", RuleEntryAction::block) }, {}, {}), RoutingRulesApplyOutcome::notConnected);

    const std::unique_ptr<TunnelUnderTest> connected = connectInRuleMode();
    ASSERT_TRUE(connected);

    int reply = -1;
    EXPECT_LT(socksConnect(uint16_t(local.socksPort), "blocked.localhost", echo.port(), &reply), 0);
    EXPECT_NE(reply, 0);
    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), "still carried");

    disconnect(*connected);
}

} // namespace
