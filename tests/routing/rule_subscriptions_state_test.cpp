#include "rule_subscriptions_fixture.h"
#include "tests/support/qt_printers.h"

#include <QSignalSpy>

namespace {

using State = RuleSubscriptionsTest;

const char* kMetadataKey = "rule_sub_metadata_v1__AIRPORT_3B71E9D04A62";

TEST_F(State, ScopesFollowAirportSessionAndOwner)
{
    const RuleSubscriptionScope first = service->currentScope();
    EXPECT_EQ(first.key(QStringLiteral("metadata")), QStringLiteral("AIRPORT_3B71E9D04A62::1::1::metadata"));
    api.addSubscription(QStringLiteral("s1"), { entry("a.example") });
    ASSERT_TRUE(waitUntilReady(service->refresh()));
    EXPECT_EQ(service->subscriptionsFor(service->currentScope()).size(), 1);

    account.airportId = QStringLiteral("OTHER");
    const RuleSubscriptionScope other = service->currentScope();
    EXPECT_FALSE(service->isScopeCurrent(first));
    EXPECT_TRUE(service->subscriptionsFor(other).isEmpty());
    account.airportId = QStringLiteral("AIRPORT_3B71E9D04A62");
    const RuleSubscriptionScope back = service->currentScope();
    EXPECT_NE(back.generation, first.generation);
    EXPECT_EQ(service->subscriptionsFor(back).size(), 1) << "the first airport's list stays in memory";
    EXPECT_THROW(service->requireScope(first), RuleSubscriptionScopeChanged);

    account.switchSession(QStringLiteral("user-1"));
    const RuleSubscriptionScope fresh = service->currentScope();
    EXPECT_FALSE(service->isLoaded());
    EXPECT_TRUE(service->subscriptionsFor(fresh).isEmpty()) << "a new session clears every cache";
}

TEST_F(State, AnAccountChangeAloneReKeysAndClears)
{
    ASSERT_TRUE(waitUntilReady(service->ensureLoaded()));
    const RuleSubscriptionScope before = service->currentScope();
    account.accountId = QStringLiteral("user-9");
    EXPECT_TRUE(service->isScopeCurrent(before)) << "an owner change is noticed by the next scope read";
    service->currentScope();
    EXPECT_FALSE(service->isScopeCurrent(before));
    EXPECT_FALSE(service->isLoaded());
}

TEST_F(State, AWriteQueuedForASupersededScopeFailsAndTheNextOneRuns)
{
    const RuleSubscriptionScope old = service->currentScope();
    store->holdWrites = true;
    const Future<void> blocker = service->enqueueStorageWrite(old, [](PreferencesStore& s) -> QCoro::Task<void> {
        co_await s.setString(QStringLiteral("rule_sub_pending_v1__A"), QStringLiteral("[]"));
    });
    const Future<void> stale = service->enqueueStorageWrite(old, [](PreferencesStore& s) -> QCoro::Task<void> {
        co_await s.setString(QStringLiteral("rule_sub_metadata_v1__A"), QStringLiteral("[]"));
    });
    account.airportId = QStringLiteral("OTHER");
    const RuleSubscriptionScope now = service->currentScope();
    const Future<void> next = service->enqueueStorageWrite(now, [](PreferencesStore& s) -> QCoro::Task<void> {
        co_await s.setString(QStringLiteral("rule_sub_defaults_v1__OTHER"), QStringLiteral("[]"));
    });
    store->holdWrites = false;
    store->releaseAllWrites();
    ASSERT_TRUE(waitUntilReady(next));
    EXPECT_THROW(blocker.result(), RuleSubscriptionScopeChanged);
    EXPECT_THROW(stale.result(), RuleSubscriptionScopeChanged);
    EXPECT_NO_THROW(next.result());
    EXPECT_FALSE(store->contains(QStringLiteral("rule_sub_metadata_v1__A")));
    EXPECT_TRUE(store->contains(QStringLiteral("rule_sub_defaults_v1__OTHER")));
}

TEST_F(State, TheStoredListIsLoadedWithoutItsEmptyIdRowsAndRewritten)
{
    AppLogCapture log;
    store->seed(QString::fromLatin1(kMetadataKey), QStringLiteral(R"([{"id":"s1","name":"One"},{"id":"  ","name":"Broken"},{"id":"s2"}])"));
    store->seed(QStringLiteral("rule_sub_account_owner_v1"), QStringLiteral("user-1"));
    ASSERT_TRUE(waitUntilReady(service->ensureLoaded()));
    drain();
    const RuleSubscriptionList list = service->subscriptionsFor(service->currentScope());
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(
        log.count(QStringLiteral("[RuleSubscriptions] dropped 1 corrupt empty-id metadata row(s) for airport=AIRPORT_3B71E9D04A62")), 1);
    const std::optional<Json> rewritten = parseJson(store->persisted(QString::fromLatin1(kMetadataKey)).has_value()
            ? std::get<QString>(*store->persisted(QString::fromLatin1(kMetadataKey))).toUtf8()
            : QByteArray());
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->size(), 2u);
}

TEST_F(State, AnotherAccountsDataIsNotLoaded)
{
    store->seed(QString::fromLatin1(kMetadataKey), QStringLiteral(R"([{"id":"s1"}])"));
    store->seed(QStringLiteral("rule_sub_account_owner_v1"), QStringLiteral("someone-else"));
    ASSERT_TRUE(waitUntilReady(service->ensureLoaded()));
    EXPECT_TRUE(service->isLoaded());
    EXPECT_TRUE(service->subscriptionsFor(service->currentScope()).isEmpty());

    account.switchSession(std::nullopt);
    ASSERT_TRUE(waitUntilReady(service->ensureLoaded()));
    EXPECT_FALSE(service->isLoaded()) << "without a known account the load is tried again later";
}

TEST_F(State, CorruptValuesAreDiscardedAndTheRestLoads)
{
    AppLogCapture log;
    store->seed(QString::fromLatin1(kMetadataKey), QStringLiteral(R"([{"id":"s1","enabled":"yes"}])"));
    store->seed(
        QStringLiteral("rule_sub_defaults_v1__AIRPORT_3B71E9D04A62"), QStringLiteral(R"([{"id":"default:g","default_group_id":"g"}])"));
    store->seed(
        QStringLiteral("rule_sub_pending_v1__AIRPORT_3B71E9D04A62"), QStringLiteral(R"([{"add":[{"host":"a","action":"allow"}]}])"));
    store->seed(QStringLiteral("rule_sub_create_pending_v1__AIRPORT_3B71E9D04A62"), QStringLiteral("not json"));
    store->seed(QStringLiteral("rule_sub_create_pending_v1__B"),
        QStringLiteral(
            R"([{"operation_id":"op","local_id":"local-file-x","name":"","entries":[{"host":"a.example","action":"direct"}]}])"));
    ASSERT_TRUE(waitUntilReady(service->ensureLoaded()));
    drain();
    EXPECT_EQ(log.count(QStringLiteral("[RuleSubscriptions] disk metadata corrupt for airport=AIRPORT_3B71E9D04A62: ")), 1);
    EXPECT_EQ(log.count(QStringLiteral("[RuleSubscriptions] pending mutation queue corrupt for airport=AIRPORT_3B71E9D04A62: Unknown rule "
                                       "entry action: allow; discarding")),
        1);
    EXPECT_EQ(log.count(QStringLiteral(
                  "[RuleSubscriptions] pending file import queue corrupt for airport=AIRPORT_3B71E9D04A62: not a JSON list; discarding")),
        1);
    EXPECT_FALSE(store->contains(QString::fromLatin1(kMetadataKey)));
    EXPECT_FALSE(store->contains(QStringLiteral("rule_sub_pending_v1__AIRPORT_3B71E9D04A62")));
    EXPECT_FALSE(store->contains(QStringLiteral("rule_sub_create_pending_v1__B"))) << "no valid creation left";
    EXPECT_TRUE(service->defaultGroupsKnown(QStringLiteral("AIRPORT_3B71E9D04A62")));
    EXPECT_EQ(service->defaultGroupsOfCurrentAirport().size(), 1);
}

TEST_F(State, StoredCreationsAreListedAsPlaceholdersOrLendTheirLocalCounts)
{
    store->seed(QString::fromLatin1(kMetadataKey), QStringLiteral(R"([{"id":"local-file-aaa","name":"Listed"}])"));
    store->seed(QStringLiteral("rule_sub_create_pending_v1__AIRPORT_3B71E9D04A62"),
        QStringLiteral(
            R"([{"operation_id":"op1","local_id":"local-file-aaa","name":"Listed","entries":[{"host":"a.example","action":"direct"}],
            "local_entries":[{"host":"a.example","action":"direct"},{"host":"geosite:cn","action":"direct"}]},
            {"operation_id":"op2","local_id":"local-file-bbb","name":"New","entries":[{"host":"b.example","action":"block"}]}])"));
    ASSERT_TRUE(waitUntilReady(service->ensureLoaded()));
    const RuleSubscriptionList list = service->subscriptionsFor(service->currentScope());
    ASSERT_EQ(list.size(), 2);
    const RuleSubscription* listed = findSubscription(list, QStringLiteral("local-file-aaa"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->name, QStringLiteral("Listed"));
    EXPECT_EQ(listed->localEntryCount, 2);
    const RuleSubscription* placeholder = findSubscription(list, QStringLiteral("local-file-bbb"));
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->actionBreakdown.block, 1);
    EXPECT_EQ(placeholder->source, RuleSubscriptionSource::userManaged);
}

TEST_F(State, ClearingForAnAccountChangeRemovesEveryRuleKey)
{
    for (const char* k : { "rule_sub_metadata_v1__A", "rule_sub_defaults_v1__B", "rule_sub_pending_v1__C", "rule_sub_create_pending_v1__D",
             "rule_sub_account_owner_v1", "settings_route_mode" })
        store->seed(QString::fromLatin1(k), QStringLiteral("[]"));
    ASSERT_TRUE(waitUntilReady(service->clearForAccountChange()));
    EXPECT_EQ(store->keys(), QStringList { QStringLiteral("settings_route_mode") });
    EXPECT_TRUE(service->isLoaded());

    // A store that cannot remove a key fails the clear; nothing is read back either way.
    store->seed(QStringLiteral("rule_sub_pending_v1__C"), QStringLiteral("[]"));
    store->throwOnWriteFor.insert(QStringLiteral("rule_sub_pending_v1__C"));
    const Future<void> refused = service->clearForAccountChange();
    ASSERT_TRUE(waitUntilReady(refused));
    EXPECT_TRUE(refused.hasError());
    EXPECT_TRUE(service->isLoaded());
}

TEST_F(State, NotesChangeTheListOnlyWhenTheyDiffer)
{
    api.addSubscription(QStringLiteral("s1"), { entry("a.example") });
    ASSERT_TRUE(waitUntilReady(service->refresh()));
    drain();
    const QString airport = account.airportId;
    const RuleSubscription s = service->subscriptionsFor(service->currentScope()).first();
    QSignalSpy changed(service.get(), &RuleSubscriptions::changed);
    service->setLocalStatus(airport, s, RuleLocalStatus::contentFailed);
    service->setLocalStatus(airport, s, RuleLocalStatus::contentFailed);
    EXPECT_EQ(changed.count(), 1);
    service->clearLocalStatus(airport, s);
    service->clearLocalStatus(airport, s);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_FALSE(service->subscriptionsFor(service->currentScope()).first().localStatus);
}

TEST_F(State, AResetAnswersWaitingCallersWithAnEmptyOutcome)
{
    api.addSubscription(QStringLiteral("s1"), { entry("a.example") });
    ASSERT_TRUE(waitUntilReady(service->refresh()));
    drain();
    api.holdNext(QStringLiteral("user.update_rule_entries"));
    const LocalRuleEditResult edit = await(service->editLocalEntries(QStringLiteral("s1"), { entry("b.example") }, {}, {}));
    drain();
    EXPECT_FALSE(edit.sync.isReady());
    service->resetForAirport();
    ASSERT_TRUE(edit.sync.isReady());
    EXPECT_FALSE(edit.sync.result().subscription);
    api.release(QStringLiteral("user.update_rule_entries"));
    drain();
}

} // namespace
