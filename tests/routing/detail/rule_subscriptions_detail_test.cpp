// Finding the shown record, refreshing groups by id, removing a group (one that exists only on
// this machine without a request), and forking a group or a default group into an editable one.

#include "rule_subscriptions_fixture.h"

#include <QFile>

namespace {

class Detail : public RuleSubscriptionsTest {
protected:
    void SetUp() override
    {
        RuleSubscription upstream = api.addSubscription(QStringLiteral("up"), { entry("a.example"), entry("b.example") });
        for (RuleSubscription& s : api.subscriptions) {
            if (s.id != QStringLiteral("up"))
                continue;
            s.source = RuleSubscriptionSource::upstream;
            s.url = QStringLiteral("https://rules.example/up.list");
            s.defaultAction = RuleSubscriptionAction::proxy;
            s.priority = 4;
            s.enabled = false;
        }
        api.defaultGroupsJson = { Json::parse(
            R"({"id":"default:airport_block","default_group_id":" airport_block ","name":"Ads","category":"block","entry_count":3})") };
        ASSERT_TRUE(waitUntilReady(service->refresh()));
        drain();
    }
    RuleSubscriptionList listed() { return service->subscriptionsFor(service->currentScope()); }
};

TEST_F(Detail, FindForDetailTakesAGroupFirstThenADefaultGroupByEitherId)
{
    EXPECT_FALSE(service->findForDetail(QStringLiteral("  ")));
    EXPECT_EQ(service->findForDetail(QStringLiteral("up"))->url, QStringLiteral("https://rules.example/up.list"));
    const std::optional<RuleSubscription> byGroupId = service->findForDetail(QStringLiteral("airport_block"));
    ASSERT_TRUE(byGroupId);
    EXPECT_EQ(byGroupId->source, RuleSubscriptionSource::airportDefault);
    EXPECT_EQ(service->findForDetail(QStringLiteral("default:airport_block"))->name, QStringLiteral("Ads"));
    EXPECT_FALSE(service->findForDetail(QStringLiteral("gone")));
}

TEST_F(Detail, RefreshSendsTheIdsAndReturnsTheWasUpdatedMap)
{
    AppLogCapture log;
    api.refreshReply = [](const QStringList&) {
        return Json::parse(R"({"subscriptions":[
            {"id":" up ","name":"Up v2","source":"upstream","entry_count":9,"was_updated":true},
            {"id":"other","name":"Other"},
            {"id":"","name":"corrupt"},
            {"id":"  ","name":"corrupt too"}],
          "default_groups":[{"group_id":"airport_proxy","name":"Proxied","category":"proxy"}],
          "quota_subscriptions":7})");
    };
    const RuleSubscriptionsRefreshed r = await(service->refreshSubscriptions({ QStringLiteral("up") }));
    ASSERT_EQ(api.callsOf(QStringLiteral("user.refresh_rule_subscriptions")).size(), 1);
    EXPECT_EQ(compactJsonText(api.callsOf(QStringLiteral("user.refresh_rule_subscriptions"))[0].params),
        QStringLiteral(R"({"ids":["up"],"accept_twrb_versions":[1,2]})"));
    EXPECT_EQ(r.wasUpdated.value(QStringLiteral("up")), true);
    EXPECT_TRUE(r.wasUpdated.contains(QStringLiteral("other")));
    EXPECT_EQ(r.wasUpdated.value(QStringLiteral("other"), true), false) << "missing reads as false";
    EXPECT_EQ(r.wasUpdated.size(), 2);
    EXPECT_EQ(r.subscriptions.size(), 2);
    EXPECT_EQ(
        log.count(QStringLiteral("[RuleSubscriptions] dropped 2 corrupt empty-id metadata row(s) for airport=AIRPORT_3B71E9D04A62")), 1);
    EXPECT_EQ(service->defaultGroupsOfCurrentAirport().size(), 1);
    EXPECT_EQ(service->usageFor(account.airportId)->quotaSubscriptions, 7);
    EXPECT_TRUE(stored(key(RuleSubscriptions::metadataKeyPrefix()))->contains(QStringLiteral("Up v2")));
    EXPECT_TRUE(stored(key(RuleSubscriptions::defaultsKeyPrefix()))->contains(QStringLiteral("airport_proxy")));
}

TEST_F(Detail, RemoveOfALocalOnlyDraftSendsNothingAndDropsItsState)
{
    // The service does not take the upload: the group stays a local draft.
    api.failNext(QStringLiteral("user.create_rule_subscription_from_entries"), RuleSubscriptionException(4201, QStringLiteral("later")));
    const RuleFileImportResult imported
        = await(service->importRuleFile(RuleSubscriptionAction::direct, { entry("x.example") }, QStringLiteral("Local")));
    EXPECT_FALSE(await(imported.sync).subscription);
    QString localId;
    for (const RuleSubscription& s : listed())
        if (s.id.startsWith(QStringLiteral("local-file-")))
            localId = s.id;
    ASSERT_FALSE(localId.isEmpty());
    ASSERT_TRUE(service->cachedEntries(localId));
    ASSERT_TRUE(service->draftSyncState(localId));
    ASSERT_TRUE(stored(key(RuleSubscriptions::createPendingKeyPrefix())));

    settle(service->remove(localId));
    EXPECT_FALSE(findSubscription(listed(), localId));
    EXPECT_FALSE(service->findPendingCreation(account.airportId, localId));
    EXPECT_FALSE(service->cachedEntries(localId));
    EXPECT_FALSE(service->draftSyncState(localId));
    EXPECT_EQ(api.count(QStringLiteral("user.remove_rule_subscription")), 0);
    EXPECT_FALSE(stored(key(RuleSubscriptions::metadataKeyPrefix()))->contains(localId));
    const std::optional<QString> drafts = stored(key(RuleSubscriptions::createPendingKeyPrefix()));
    EXPECT_TRUE(!drafts || !drafts->contains(localId));

    // Nothing comes back on the next connect.
    ASSERT_TRUE(waitUntilReady(service->materializeAll()));
    drain();
    EXPECT_EQ(api.count(QStringLiteral("user.create_rule_subscription_from_entries")), 1);
}

TEST_F(Detail, RemoveAsksTheServiceThenDropsTheRecordAndItsCachedBlob)
{
    AppLogCapture log;
    ASSERT_TRUE(waitUntilReady(service->materializeAll()));
    QDir(dir.path()).mkpath(QStringLiteral("rule_sub_blobs"));
    const QString blob
        = dir.filePath(QStringLiteral("rule_sub_blobs/") + Crypto::hex(Crypto::sha256(QByteArrayLiteral("up"))) + QStringLiteral(".twrb"));
    {
        QFile f(blob);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    settle(service->remove(QStringLiteral("up")));
    EXPECT_EQ(
        compactJsonText(api.callsOf(QStringLiteral("user.remove_rule_subscription")).value(0).params), QStringLiteral(R"({"id":"up"})"));
    EXPECT_FALSE(service->findForDetail(QStringLiteral("up")));
    EXPECT_FALSE(service->cachedEntries(QStringLiteral("up")));
    EXPECT_FALSE(QFile::exists(blob));
    EXPECT_EQ(log.count(QStringLiteral("[RuleSubscriptions] removed up for airport=AIRPORT_3B71E9D04A62")), 1);
}

TEST_F(Detail, RemoveDropsTheGroupsQueuedEditsThatCouldNeverBeTaken)
{
    api.addSubscription(QStringLiteral("mine"), { entry("a.example") });
    ASSERT_TRUE(waitUntilReady(service->refresh()));
    drain();
    api.failNext(QStringLiteral("user.update_rule_entries"), RuleSubscriptionException(4299, QStringLiteral("later")));
    const LocalRuleEditResult edit = await(service->editLocalEntries(QStringLiteral("mine"), { entry("b.example") }, {}, {}));
    EXPECT_FALSE(await(edit.sync).subscription);
    ASSERT_EQ(service->pendingChangeCount(QStringLiteral("mine")), 1);

    settle(service->remove(QStringLiteral("mine")));
    EXPECT_EQ(service->pendingChangeCount(QStringLiteral("mine")), 0);
    EXPECT_FALSE(stored(key(RuleSubscriptions::pendingKeyPrefix())).value_or(QString()).contains(QStringLiteral("b.example")));
    ASSERT_TRUE(waitUntilReady(service->materializeAll()));
    drain();
    EXPECT_EQ(api.count(QStringLiteral("user.update_rule_entries")), 1) << "nothing replayed for the removed group";
}

TEST_F(Detail, AFailedRemoveKeepsTheRecord)
{
    api.failNext(QStringLiteral("user.remove_rule_subscription"), RuleSubscriptionException(4206, QStringLiteral("not deletable")));
    EXPECT_EQ(failureOf<RuleSubscriptionException>(service->remove(QStringLiteral("up"))), QStringLiteral("not deletable"));
    EXPECT_TRUE(service->findForDetail(QStringLiteral("up")));
}

TEST_F(Detail, ForkKeepsActionSwitchAndPositionAndMakesTheGroupUserManaged)
{
    api.forkFewer = 1;
    const RuleSubscription forked = await(service->forkSubscription(QStringLiteral("up")));
    EXPECT_EQ(compactJsonText(api.callsOf(QStringLiteral("user.fork_rule_subscription")).value(0).params),
        QStringLiteral(R"({"id":"up","accept_twrb_versions":[1,2]})"));
    EXPECT_EQ(forked.source, RuleSubscriptionSource::userManaged);
    EXPECT_EQ(forked.defaultAction, RuleSubscriptionAction::proxy);
    EXPECT_EQ(forked.enabled, false);
    EXPECT_EQ(forked.priority, 4);
    EXPECT_EQ(forked.entryCount, 1);
    EXPECT_TRUE(forked.canEdit());
    const RuleSubscriptionList now = listed();
    EXPECT_EQ(std::count_if(now.cbegin(), now.cend(), [](const RuleSubscription& s) { return s.id == QStringLiteral("up"); }), 1);
    EXPECT_TRUE(stored(key(RuleSubscriptions::metadataKeyPrefix()))->contains(QStringLiteral("user_managed")));
}

TEST_F(Detail, ForkDefaultGroupSendsTheGroupIdOfTheShownRecord)
{
    api.defaultGroupEntries.insert(QStringLiteral("airport_block"), { entry("ads.example", RuleEntryAction::block) });
    const RuleSubscription copy = await(service->forkDefaultGroup(QStringLiteral("default:airport_block")));
    EXPECT_EQ(api.callsOf(QStringLiteral("user.fork_default_rule_group")).value(0).params["group_id"], "airport_block");
    EXPECT_EQ(copy.id, QStringLiteral("fork-airport_block"));
    EXPECT_EQ(copy.source, RuleSubscriptionSource::userManaged);
    EXPECT_TRUE(findSubscription(listed(), copy.id));

    // Not a known group: the id without its "default:" prefix goes out.
    await(service->forkDefaultGroup(QStringLiteral("default:airport_other")));
    EXPECT_EQ(api.callsOf(QStringLiteral("user.fork_default_rule_group")).value(1).params["group_id"], "airport_other");
}

TEST_F(Detail, ForkDefaultGroupAnsweredWithoutAnIdFailsWithTheStateError)
{
    api.forkDefaultReply = [](const QString&) {
        RuleSubscription s;
        s.id = QStringLiteral("  ");
        s.name = QStringLiteral("nameless");
        return s;
    };
    const qsizetype before = listed().size();
    EXPECT_EQ(failureOf<RuleStateError>(service->forkDefaultGroup(QStringLiteral("airport_block"))),
        QStringLiteral("fork_default_rule_group returned empty id"));
    EXPECT_EQ(listed().size(), before);
}

TEST_F(Detail, AStaleScopeFailsTheOperationAndChangesNothing)
{
    api.holdNext(QStringLiteral("user.fork_rule_subscription"));
    const Future<RuleSubscription> fork = service->forkSubscription(QStringLiteral("up"));
    drain();
    account.switchSession(QStringLiteral("user-2"));
    service->currentScope();
    api.release(QStringLiteral("user.fork_rule_subscription"));
    EXPECT_TRUE(failureOf<RuleSubscriptionScopeChanged>(fork).startsWith(QStringLiteral("Rule subscription operation discarded")));
}

TEST(RuleSubscriptionCapabilities, TheServiceFlagWinsAndAnUnknownSourceOffersNothing)
{
    struct Case {
        const char* name;
        RuleSubscriptionSource source;
        std::optional<bool> flag;
        bool del, copy, edit;
    };
    using S = RuleSubscriptionSource;
    const Case cases[] = {
        { "unknown, flags set", S::unknown, true, false, false, false },
        { "upstream", S::upstream, std::nullopt, true, true, false },
        { "user managed", S::userManaged, std::nullopt, true, false, true },
        { "airport default", S::airportDefault, std::nullopt, false, true, false },
        { "airport default, flags set", S::airportDefault, true, true, true, true },
        { "user managed, flags cleared", S::userManaged, false, false, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuleSubscription s;
        s.source = c.source;
        s.deletable = c.flag;
        s.copyable = c.flag;
        s.editable = c.flag;
        EXPECT_EQ(s.canDelete(), c.del);
        EXPECT_EQ(s.canCopy(), c.copy);
        EXPECT_EQ(s.canEdit(), c.edit);
    }
}

TEST(RuleSubscriptionCapabilities, EffectiveEntryCountIsClampedToTheEntryCount)
{
    struct Case {
        int entries, undeliverable, effective;
    };
    for (const Case& c : { Case { 10, 3, 7 }, Case { 10, 12, 0 }, Case { 10, -5, 10 }, Case { 0, 0, 0 } }) {
        RuleSubscription s;
        s.entryCount = c.entries;
        s.undeliverableEntries = c.undeliverable;
        EXPECT_EQ(s.effectiveEntryCount(), c.effective) << c.entries << " " << c.undeliverable;
    }
}

} // namespace
