// The detail actions against the service double: a refresh by id with its was_updated map, the
// removal of a group that exists only on this machine (nothing sent), forks of a group and of a
// default group, and a default-group fork answered without an id.

#include "app/routing/routing_errors.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/dev_service_rule_subscriptions.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class DetailActionsDevservice : public DevServiceSuite<TempAppDataTest, 41> {
protected:
    void SetUp() override
    {
        DevServiceSuite::SetUp();
        if (setUpStopped())
            return;
        service->control(QStringLiteral("DELETE"), QStringLiteral("/control/faults"));
        service->control(QStringLiteral("POST"), QStringLiteral("/control/rules"), Json { { "fork_default_empty_id", false } });
        rules = std::make_unique<DevServiceRuleSubscriptions>(*service, QStringLiteral("dev-rules-detail"), dir.path());
        ASSERT_TRUE(rules->ready());
        rules->removeAllButSeed();
        ASSERT_TRUE(waitUntilReady(rules->subscriptions->refresh(true), 30000));
        service->control(QStringLiteral("DELETE"), QStringLiteral("/control/requests"));
    }
    RuleSubscriptions& subs() { return *rules->subscriptions; }
    template <typename T> T await(const Future<T>& f)
    {
        EXPECT_TRUE(waitUntilReady(f, 30000));
        return f.result();
    }
    // Whether any request the service saw named the operation.
    bool sawOperation(const char* op) const { return service->requests().dump().find(op) != std::string::npos; }

    QTemporaryDir dir;
    std::unique_ptr<DevServiceRuleSubscriptions> rules;
};

TEST_F(DetailActionsDevservice, RefreshTakesTheQueuedUpstreamContentAndMarksItUpdated)
{
    service->control(QStringLiteral("POST"), QStringLiteral("/control/rules"),
        Json { { "upstream",
            { { "sub_seed_streaming",
                { { { "host", "domain:a.velmora.test" }, { "action", "proxy" } },
                    { { "host", "domain:b.velmora.test" }, { "action", "proxy" } },
                    { { "host", "domain:c.velmora.test" }, { "action", "block" } } } } } } });
    const RuleSubscriptionsRefreshed first = await(subs().refreshSubscriptions({ QStringLiteral("sub_seed_streaming") }));
    EXPECT_EQ(first.wasUpdated.value(QStringLiteral("sub_seed_streaming")), true);
    const std::optional<RuleSubscription> shown = subs().findForDetail(QStringLiteral("sub_seed_streaming"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->entryCount, 3);
    EXPECT_EQ(shown->actionBreakdown.block, 1);
    EXPECT_EQ(subs().defaultGroupsOfCurrentAirport().size(), 3);

    const RuleSubscriptionsRefreshed second = await(subs().refreshSubscriptions({ QStringLiteral("sub_seed_streaming") }));
    EXPECT_TRUE(second.wasUpdated.contains(QStringLiteral("sub_seed_streaming")));
    EXPECT_EQ(second.wasUpdated.value(QStringLiteral("sub_seed_streaming")), false) << "nothing new upstream";
}

TEST_F(DetailActionsDevservice, RemovingAGroupThatOnlyExistsHereSendsNothing)
{
    // The service cannot create it, so it stays a local draft.
    service->control(QStringLiteral("POST"), QStringLiteral("/control/faults"),
        Json { { "route", "*" }, { "operation", "user.create_rule_subscription_from_entries" }, { "inner_code", 1004 },
            { "message", "未知的 Action" }, { "count", 20 } });
    const RuleFileImportResult imported = await(subs().importRuleFile(RuleSubscriptionAction::direct,
        { RuleEntry(QStringLiteral("domain:local.velmora.test"), RuleEntryAction::direct) }, QStringLiteral("Local")));
    ASSERT_TRUE(waitUntilReady(imported.sync, 30000));
    QString localId;
    for (const RuleSubscription& s : subs().subscriptionsFor(subs().currentScope()))
        if (s.id.startsWith(QStringLiteral("local-file-")))
            localId = s.id;
    ASSERT_FALSE(localId.isEmpty());
    ASSERT_TRUE(sawOperation("user.create_rule_subscription_from_entries")) << "the upload was tried";

    ASSERT_TRUE(waitUntilReady(subs().remove(localId), 30000));
    EXPECT_FALSE(subs().findForDetail(localId));
    EXPECT_FALSE(subs().findPendingCreation(subs().currentScope().airportId, localId));
    EXPECT_FALSE(sawOperation("user.remove_rule_subscription"));
}

TEST_F(DetailActionsDevservice, RemovingAGroupOfTheServiceTakesItOffThere)
{
    const QString id
        = rules->createGroup(QStringLiteral("Mine"), { RuleEntry(QStringLiteral("domain:x.velmora.test"), RuleEntryAction::block) });
    ASSERT_TRUE(waitUntilReady(subs().refresh(true), 30000));
    ASSERT_TRUE(subs().findForDetail(id));
    ASSERT_TRUE(waitUntilReady(subs().remove(id), 30000));
    EXPECT_FALSE(subs().findForDetail(id));
    const RuleSubscriptionListReply listed = awaitTaskReal(rules->api.listRuleSubscriptions(), 20000);
    EXPECT_FALSE(findSubscription(listed.subscriptions, id));
}

TEST_F(DetailActionsDevservice, ADefaultGroupForkBecomesAnEditableGroup)
{
    const RuleSubscription copy = await(subs().forkDefaultGroup(QStringLiteral("airport_block")));
    EXPECT_FALSE(copy.id.isEmpty());
    EXPECT_EQ(copy.source, RuleSubscriptionSource::userManaged);
    EXPECT_TRUE(copy.canEdit());
    EXPECT_EQ(copy.entryCount, 2) << "the pack's block domain and block range";
    EXPECT_TRUE(subs().findForDetail(copy.id));
}

TEST_F(DetailActionsDevservice, ADefaultGroupForkWithoutAnIdFailsWithTheStateError)
{
    service->control(QStringLiteral("POST"), QStringLiteral("/control/rules"), Json { { "fork_default_empty_id", true } });
    const qsizetype before = subs().subscriptionsFor(subs().currentScope()).size();
    const Future<RuleSubscription> fork = subs().forkDefaultGroup(QStringLiteral("default:airport_proxy"));
    ASSERT_TRUE(waitUntilReady(fork, 30000));
    try {
        fork.result();
        FAIL() << "no failure";
    } catch (const RuleStateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("fork_default_rule_group returned empty id"));
    }
    EXPECT_EQ(subs().subscriptionsFor(subs().currentScope()).size(), before);
    EXPECT_TRUE(sawOperation("user.fork_default_rule_group"));
}

// Last: the seed stays a user-managed group afterwards.
TEST_F(DetailActionsDevservice, ForkingTheSeedMakesItEditableInPlace)
{
    const RuleSubscription before = *subs().findForDetail(QStringLiteral("sub_seed_streaming"));
    ASSERT_EQ(before.source, RuleSubscriptionSource::upstream) << "the suite forks the seed only here";
    const RuleSubscription forked = await(subs().forkSubscription(QStringLiteral("sub_seed_streaming")));
    EXPECT_EQ(forked.id, QStringLiteral("sub_seed_streaming"));
    EXPECT_EQ(forked.source, RuleSubscriptionSource::userManaged);
    EXPECT_EQ(forked.defaultAction, before.defaultAction);
    EXPECT_TRUE(forked.canEdit());
    EXPECT_FALSE(forked.canCopy());
    EXPECT_TRUE(forked.forkedAt);
}

} // namespace
