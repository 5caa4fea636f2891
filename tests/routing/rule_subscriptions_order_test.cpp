#include "rule_subscriptions_fixture.h"
#include "tests/support/qt_printers.h"

namespace {

class Order : public RuleSubscriptionsTest {
protected:
    void SetUp() override
    {
        for (const char* id : { "a", "b", "c" })
            api.addSubscription(QString::fromLatin1(id), { entry("x.example") });
        api.defaultGroupsJson = { Json::parse(R"({"group_id":"airport_block","name":"Ads","category":"block","entry_count":3})") };
        ASSERT_TRUE(waitUntilReady(service->refresh()));
        drain();
    }
    QStringList order()
    {
        QStringList ids;
        for (const RuleSubscription& s : service->subscriptionsFor(service->currentScope()))
            ids.append(s.id + QLatin1Char('=') + QString::number(s.priority));
        return ids;
    }
    QList<Json> priorityUpdates() const
    {
        QList<Json> out;
        for (const FakeRuleSetApi::Call& c : api.callsOf(QStringLiteral("user.update_rule_subscription")))
            out.append(c.params);
        return out;
    }
};

TEST_F(Order, ReorderNumbersTheNamedGroupsAndSkipsUnknownIds)
{
    ASSERT_TRUE(waitUntilReady(service->reorder({ QStringLiteral("c"), QStringLiteral("gone"), QStringLiteral("a") })));
    EXPECT_EQ(order(), (QStringList { QStringLiteral("b=0"), QStringLiteral("c=1"), QStringLiteral("a=2") }));
    const QList<Json> sent = priorityUpdates();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(compactJsonText(sent[0]), QStringLiteral(R"({"id":"c","accept_twrb_versions":[1,2],"priority":1})"));
    EXPECT_EQ(compactJsonText(sent[1]), QStringLiteral(R"({"id":"a","accept_twrb_versions":[1,2],"priority":2})"));
    EXPECT_TRUE(stored(key(RuleSubscriptions::metadataKeyPrefix()))->contains(QStringLiteral("\"priority\":2")));
}

TEST_F(Order, ALocalFileGroupKeepsItsPlaceButIsNotSent)
{
    api.holdNext(QStringLiteral("user.create_rule_subscription_from_entries"));
    const RuleFileImportResult imported
        = await(service->importRuleFile(RuleSubscriptionAction::direct, { entry("l.example") }, QStringLiteral("L")));
    QString localId;
    for (const RuleSubscription& s : service->subscriptionsFor(service->currentScope()))
        if (s.id.startsWith(QStringLiteral("local-file-")))
            localId = s.id;
    ASSERT_FALSE(localId.isEmpty());
    // The creation is held, so the reorder waits behind it; let the creation fail instead.
    api.failNext(QStringLiteral("user.create_rule_subscription_from_entries"), std::runtime_error("offline"));
    api.release(QStringLiteral("user.create_rule_subscription_from_entries"));
    drain();
    EXPECT_FALSE(await(imported.sync).subscription);
    ASSERT_TRUE(waitUntilReady(service->reorder({ localId, QStringLiteral("b") })));
    const QList<Json> sent = priorityUpdates();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0]["id"], "b");
    EXPECT_EQ(
        order(), (QStringList { QStringLiteral("a=0"), QStringLiteral("c=0"), localId + QStringLiteral("=1"), QStringLiteral("b=2") }));
}

TEST_F(Order, AFailedUpdateStopsTheReorderAndTheServicesOrderIsReloaded)
{
    api.succeedNext(QStringLiteral("user.update_rule_subscription"));
    api.failNext(QStringLiteral("user.update_rule_subscription"), std::runtime_error("refused"));
    const Future<void> reorder = service->reorder({ QStringLiteral("c"), QStringLiteral("b"), QStringLiteral("a") });
    EXPECT_EQ(failureOf<RuleOrderNotSavedException>(reorder), QStringLiteral("Rule subscription order was not fully saved: refused"));
    const QList<Json> sent = priorityUpdates();
    ASSERT_EQ(sent.size(), 2) << "nothing is sent after the first failure";
    EXPECT_EQ(sent[0]["id"], "c");
    EXPECT_EQ(sent[1]["id"], "b");
    // The cache is now the service's own list, with the one priority it took.
    const RuleSubscriptionList cached = service->subscriptionsFor(service->currentScope());
    EXPECT_EQ(findSubscription(cached, QStringLiteral("c"))->priority, 1);
    EXPECT_EQ(findSubscription(cached, QStringLiteral("b"))->priority, 0);
    EXPECT_EQ(api.count(QStringLiteral("user.list_rule_subscriptions")), 2);
}

TEST_F(Order, SwitchesAreOptimisticAndRollBackOnlyWhatTheyChanged)
{
    api.holdNext(QStringLiteral("user.update_rule_subscription"));
    const Future<RuleSubscription> off = service->setEnabled(false, QStringLiteral("b"));
    drain();
    EXPECT_FALSE(findSubscription(service->subscriptionsFor(service->currentScope()), QStringLiteral("b"))->enabled) << "shown at once";
    api.release(QStringLiteral("user.update_rule_subscription"));
    EXPECT_FALSE(await(off).enabled);
    EXPECT_EQ(service->usageFor(account.airportId)->enabledSubscriptions, 2);

    api.failNext(QStringLiteral("user.update_rule_subscription"), RuleSubscriptionException(4202, QStringLiteral("nope")));
    const Future<RuleSubscription> on = service->setEnabled(true, QStringLiteral("b"));
    EXPECT_EQ(failureOf<RuleSubscriptionException>(on), QStringLiteral("nope"));
    EXPECT_FALSE(findSubscription(service->subscriptionsFor(service->currentScope()), QStringLiteral("b"))->enabled) << "rolled back";
}

TEST_F(Order, DefaultGroupSwitchesRefreshTheRoutingRules)
{
    ASSERT_TRUE(waitUntilReady(service->setDefaultGroupEnabled(false, QStringLiteral("airport_block"))));
    const QList<FakeRuleSetApi::Call> sent = api.callsOf(QStringLiteral("user.set_default_rule_group_enabled"));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(compactJsonText(sent[0].params), QStringLiteral(R"({"group_id":"airport_block","enabled":false})"));
    EXPECT_EQ(service->disabledDefaultGroupIds(), QSet<QString> { QStringLiteral("airport_block") });
    EXPECT_EQ(routingRefreshes, 1);
    EXPECT_TRUE(stored(key(RuleSubscriptions::defaultsKeyPrefix()))->contains(QStringLiteral("\"enabled\":false")));

    ASSERT_TRUE(waitUntilReady(service->setDefaultGroupEnabled(true, QStringLiteral("no_such_group"))));
    EXPECT_EQ(api.count(QStringLiteral("user.set_default_rule_group_enabled")), 1) << "a group not in the cache sends nothing";

    api.failNext(QStringLiteral("user.set_default_rule_group_enabled"), std::runtime_error("offline"));
    const Future<void> failed = service->setDefaultGroupEnabled(true, QStringLiteral("default:airport_block"));
    ASSERT_TRUE(waitUntilReady(failed));
    EXPECT_TRUE(failed.hasError());
    EXPECT_EQ(service->disabledDefaultGroupIds(), QSet<QString> { QStringLiteral("airport_block") }) << "rolled back";
    EXPECT_EQ(routingRefreshes, 1);
}

} // namespace
