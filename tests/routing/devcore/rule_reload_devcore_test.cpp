// A user's rule set edited on this machine while connected: the edit is reloaded into the
// running development core without a reconnect, and the next connection through the local
// SOCKS listener is routed (or refused) by the edited rules, as the core's flow records show.

#include "app/routing/rules/routing_rules_apply.h"
#include "tests/routing/devcore/rule_sets_devcore_fixture.h"

#include <gtest/gtest.h>

namespace {

class RuleReloadThroughDevcore : public RuleSetsThroughDevcore {
protected:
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
