#include "app/routing/rule_sets/rule_merge_import.h"
#include "rule_subscriptions_fixture.h"
#include "tests/support/qt_printers.h"

namespace {

using Sync = RuleSubscriptionsTest;

QStringList hosts(const Json& list)
{
    QStringList out;
    for (const Json& e : list)
        out.append(QString::fromStdString(e.is_object() ? e["host"].get<std::string>() : e.get<std::string>()));
    return out;
}

class SyncWithGroup : public RuleSubscriptionsTest {
protected:
    void SetUp() override
    {
        api.addSubscription(QStringLiteral("s1"), { entry("a.example"), entry("b.example", RuleEntryAction::block) });
        ASSERT_TRUE(waitUntilReady(service->refresh()));
        drain();
    }
    PendingRuleMutationList queue() const
    {
        const std::optional<QString> text = stored(key(RuleSubscriptions::pendingKeyPrefix()));
        return text ? pendingMutationsFromJson(*parseJson(text->toUtf8())) : PendingRuleMutationList {};
    }
};

TEST_F(SyncWithGroup, AnEditAppliesAtOnceIsQueuedAndReplayedUntilTheServiceTakesIt)
{
    api.holdNext(QStringLiteral("user.update_rule_entries"));
    const LocalRuleEditResult edit = await(service->editLocalEntries(QStringLiteral("s1"), { entry("c.example", RuleEntryAction::proxy) },
        { entry("a.example", RuleEntryAction::block) }, { QStringLiteral("b.example") }));
    EXPECT_EQ(edit.queuedForCloud, 2);
    EXPECT_EQ(edit.applied, 2);
    const std::optional<RuleSubscriptionEntries> local = service->cachedEntries(QStringLiteral("s1"));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->snapshot.proxyDomains, QStringList { QStringLiteral("domain:c.example") });
    EXPECT_EQ(local->snapshot.blockDomains, QStringList { QStringLiteral("domain:a.example") });
    EXPECT_TRUE(local->snapshot.directDomains.isEmpty());
    ASSERT_EQ(queue().size(), 1);
    const PendingRuleMutation op = queue().first();
    EXPECT_EQ(op.operationId.size(), 24);
    EXPECT_EQ(op.createdAt, QDateTime::fromString(QStringLiteral("2026-03-01T10:00:00Z"), Qt::ISODate).toMSecsSinceEpoch());
    EXPECT_EQ(service->pendingChangeCount(QStringLiteral("s1")), 1);
    EXPECT_TRUE(local->appliedOperationIds.contains(op.operationId));

    drain();
    ASSERT_EQ(api.count(QStringLiteral("user.update_rule_entries")), 1);
    const Json sent = api.callsOf(QStringLiteral("user.update_rule_entries")).first().params;
    EXPECT_EQ(QString::fromStdString(sent["operation_id"].get<std::string>()), op.operationId);
    EXPECT_EQ(hosts(sent["add"]), QStringList { QStringLiteral("c.example") });
    EXPECT_EQ(hosts(sent["remove"]), QStringList { QStringLiteral("b.example") });
    EXPECT_FALSE(edit.sync.isReady());
    api.release(QStringLiteral("user.update_rule_entries"));
    const RuleOperationOutcome outcome = await(edit.sync);
    ASSERT_TRUE(outcome.subscription);
    EXPECT_EQ(outcome.subscription->entryCount, 2);
    EXPECT_TRUE(queue().isEmpty());
    EXPECT_FALSE(stored(key(RuleSubscriptions::pendingKeyPrefix()))) << "an empty queue removes its key";
    EXPECT_EQ(service->pendingChangeCount(QStringLiteral("s1")), 0);
}

TEST_F(Sync, AFailedUploadStaysQueuedAndTheNextOneWaitsForTheNextReplay)
{
    AppLogCapture log;
    api.addSubscription(QStringLiteral("s1"), { entry("a.example") });
    // Two changes left queued by an earlier run.
    store->seed(key(RuleSubscriptions::pendingKeyPrefix()),
        QStringLiteral(
            R"([{"operation_id":"op1","subscription_id":"s1","add":[{"host":"c.example","action":"direct"}],"remove":[],"update":[],"created_at":1},
            {"operation_id":"op2","subscription_id":"s1","add":[{"host":"d.example","action":"direct"}],"remove":[],"update":[],"created_at":2}])"));
    api.failNext(QStringLiteral("user.update_rule_entries"), std::runtime_error("offline"));
    const QList<RuleSubscriptionEntries> first = await(service->refresh());
    drain();
    EXPECT_EQ(api.count(QStringLiteral("user.update_rule_entries")), 1) << "the second change waits for the next replay";
    EXPECT_EQ(log.count(QStringLiteral("[RuleSubscriptions] local rule operation op1 remains pending: offline")), 1);
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0].snapshot.directDomains,
        (QStringList { QStringLiteral("a.example"), QStringLiteral("domain:c.example"), QStringLiteral("domain:d.example") }))
        << "queued changes are in force before the service has them";

    ASSERT_TRUE(waitUntilReady(service->materializeAll()));
    drain();
    const QList<FakeRuleSetApi::Call> calls = api.callsOf(QStringLiteral("user.update_rule_entries"));
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[1].params["operation_id"], "op1");
    EXPECT_EQ(calls[2].params["operation_id"], "op2");
    EXPECT_FALSE(stored(key(RuleSubscriptions::pendingKeyPrefix())));
}

TEST_F(Sync, SchedulingAReplayTwiceStartsOne)
{
    api.addSubscription(QStringLiteral("s1"), { entry("a.example") });
    store->seed(key(RuleSubscriptions::pendingKeyPrefix()),
        QStringLiteral(R"([{"operation_id":"op1","subscription_id":"s1","add":[{"host":"c.example","action":"direct"}],"created_at":1}])"));
    ASSERT_TRUE(waitUntilReady(service->ensureLoaded()));
    api.holdNext(QStringLiteral("user.update_rule_entries"));
    const RuleSubscriptionScope scope = service->currentScope();
    service->scheduleMutationReplay(scope, QStringLiteral("s1"));
    service->scheduleMutationReplay(scope, QStringLiteral("s1"));
    drain();
    api.release(QStringLiteral("user.update_rule_entries"));
    drain();
    EXPECT_EQ(api.count(QStringLiteral("user.update_rule_entries")), 1);
}

TEST_F(SyncWithGroup, RefusedHostsStayLocalAndFoldedHostsAreSentOnce)
{
    // A removal the service's syntax refuses changes the local rules and queues nothing.
    const LocalRuleEditResult local = await(service->editLocalEntries(QStringLiteral("s1"), {}, {}, { QStringLiteral("geoip:cn@x") }));
    EXPECT_EQ(local.queuedForCloud, 0);
    ASSERT_TRUE(local.sync.isReady());
    EXPECT_TRUE(local.sync.result().subscription);
    EXPECT_TRUE(queue().isEmpty());

    api.holdNext(QStringLiteral("user.update_rule_entries"));
    const LocalRuleEditResult folded = await(service->editLocalEntries(QStringLiteral("s1"),
        { entry("shop.example"), entry("domain:*.shop.example"), entry("geoip:cn@x", RuleEntryAction::block) }, {}, {}));
    EXPECT_EQ(folded.queuedForCloud, 1);
    EXPECT_EQ(folded.applied, 3);
    EXPECT_EQ(folded.diagnostics.localOnlyHosts.size(), 1);
    ASSERT_EQ(queue().size(), 1);
    EXPECT_EQ(queue().first().add.size(), 1);
    const std::optional<RuleSubscriptionEntries> e = service->cachedEntries(QStringLiteral("s1"));
    EXPECT_TRUE(e->snapshot.directDomains.contains(QStringLiteral("domain:*.shop.example")));
    EXPECT_TRUE(e->snapshot.blockIps.contains(QStringLiteral("geoip:cn@x")));
    api.release(QStringLiteral("user.update_rule_entries"));
    drain();
}

TEST_F(SyncWithGroup, EditsThatChangeNothingAreRefusedWithTheirReasons)
{
    EXPECT_EQ(failureOf<RuleFormatError>(service->editLocalEntries(QStringLiteral("s1"), { entry("lonely") }, {}, {})),
        QStringLiteral("none of these rules works on this device; nothing changed"));
    EXPECT_EQ(failureOf<RuleStateError>(service->editLocalEntries(QStringLiteral("missing"), { entry("a.example") }, {}, {})),
        QStringLiteral("Routing rule subscription is not available locally"));
    account.airportId.clear();
    EXPECT_EQ(failureOf<RuleStateError>(service->editLocalEntries(QStringLiteral("s1"), { entry("a.example") }, {}, {})),
        QStringLiteral("No airport context — cannot edit routing rules"));
}

TEST_F(SyncWithGroup, PagesShowQueuedChangesOnceAndAllEntriesAreReadPageByPage)
{
    api.holdNext(QStringLiteral("user.update_rule_entries"));
    ASSERT_TRUE(waitUntilReady(service->editLocalEntries(QStringLiteral("s1"), { entry("new.example", RuleEntryAction::proxy) }, {}, {})));
    api.defaultPageSize = 1;
    const RuleEntryPage first = await(service->fetchEntriesPage(QStringLiteral("s1"), std::nullopt, std::nullopt));
    QStringList firstHosts;
    for (const RuleEntry& e : first.entries)
        firstHosts.append(e.host);
    EXPECT_EQ(firstHosts, (QStringList { QStringLiteral("a.example"), QStringLiteral("new.example") }));
    ASSERT_TRUE(first.nextCursor);
    const RuleEntryPage second = await(service->fetchEntriesPage(QStringLiteral("s1"), first.nextCursor, std::nullopt));
    ASSERT_EQ(second.entries.size(), 1);
    EXPECT_EQ(second.entries[0].host, QStringLiteral("b.example"));
    const RuleEntryPage blocked = await(service->fetchEntriesPage(QStringLiteral("s1"), first.nextCursor, RuleEntryAction::block));
    EXPECT_EQ(api.callsOf(QStringLiteral("user.list_rule_entries")).last().params["action"], "block");
    EXPECT_EQ(blocked.entries.size(), 1);
    api.release(QStringLiteral("user.update_rule_entries"));
    drain();
}

TEST_F(Sync, AllEntriesOfAnEditableGroupAreCollectedAndBadCursorsRefused)
{
    RuleSubscription s = api.addSubscription(QStringLiteral("g"), { entry("x.example") });
    failingDigests.insert(s.sha256);
    api.pageReply = [](const QString&, const std::optional<QString>& cursor, const std::optional<int>& limit) {
        EXPECT_EQ(limit, 500);
        RuleEntryPage page;
        page.entries = { RuleEntry(QStringLiteral("p%1.example").arg(cursor.value_or(QStringLiteral("0"))), RuleEntryAction::direct) };
        page.nextCursor = cursor == QStringLiteral("c2") ? QStringLiteral("c1") : (cursor ? QStringLiteral("c2") : QStringLiteral("c1"));
        return page;
    };
    AppLogCapture log;
    ASSERT_TRUE(waitUntilReady(service->refresh()));
    EXPECT_EQ(failureOf<RuleStateError>(service->editLocalEntries(QStringLiteral("g"), { entry("y.example") }, {}, {})),
        QStringLiteral("Routing rule subscription is not available locally"));
    EXPECT_EQ(log.count(QStringLiteral("entries=Rule entry pagination repeated cursor: c1")), 1);
    EXPECT_EQ(api.count(QStringLiteral("user.list_rule_entries")), 3);

    api.pageReply = [](const QString&, const std::optional<QString>&, const std::optional<int>&) {
        RuleEntryPage page;
        for (int i = 0; i < 500; ++i)
            page.entries.append(RuleEntry(QStringLiteral("e%1.example").arg(i), RuleEntryAction::proxy));
        return page;
    };
    const LocalRuleEditResult edit = await(service->editLocalEntries(QStringLiteral("g"), { entry("y.example") }, {}, {}));
    EXPECT_EQ(api.count(QStringLiteral("user.list_rule_entries")), 4) << "a page without a cursor ends the reading";
    EXPECT_EQ(service->cachedEntries(QStringLiteral("g"))->snapshot.proxyDomains.size(), 500);
    Q_UNUSED(edit);
    drain();
}

TEST_F(Sync, AnImportedFileWorksLocallyAtOnceAndBecomesACloudGroup)
{
    RuleEntryList entries;
    for (int i = 0; i < 10; ++i)
        entries.append(RuleEntry(QStringLiteral("f%1.example").arg(i), RuleEntryAction::block));
    entries.append(RuleEntry(QStringLiteral("geosite:cn"), RuleEntryAction::direct));
    api.previewReply = [](const QStringList& hosts) {
        // The service rejects two entries and the geosite rule.
        return Json { { "entry_count", hosts.size() }, { "accepted_count", hosts.size() - 3 },
            { "reject", { { { "indexes", { 2, 3, 10 } }, { "code", 4210 } } } } };
    };
    api.holdNext(QStringLiteral("user.create_rule_subscription_from_entries"));
    const RuleFileImportResult imported = await(service->importRuleFile(RuleSubscriptionAction::reject, entries, QStringLiteral(" Mine ")));
    EXPECT_EQ(imported.enabled, 11);
    EXPECT_EQ(imported.localOnly, 0);
    const RuleSubscriptionList listed = service->subscriptionsFor(service->currentScope());
    ASSERT_EQ(listed.size(), 1);
    const QString localId = listed[0].id;
    EXPECT_TRUE(localId.startsWith(QStringLiteral("local-file-")));
    EXPECT_EQ(localId.size(), 11 + 24);
    EXPECT_EQ(listed[0].name, QStringLiteral("Mine"));
    EXPECT_EQ(service->cachedEntries(localId)->snapshot.blockDomains.size(), 10);

    drain();
    const QList<FakeRuleSetApi::Call> created = api.callsOf(QStringLiteral("user.create_rule_subscription_from_entries"));
    ASSERT_EQ(created.size(), 1);
    EXPECT_EQ(created[0].params["entries"].size(), 8u) << "narrowed by the preview, kept in full locally";
    EXPECT_EQ(created[0].params["default_action"], "REJECT");
    api.release(QStringLiteral("user.create_rule_subscription_from_entries"));
    drain();
    ASSERT_TRUE(waitUntilReady(imported.sync));
    EXPECT_FALSE(imported.sync.result().subscription) << "the geosite rule follows as a queued change";
    const RuleSubscriptionList now = service->subscriptionsFor(service->currentScope());
    ASSERT_EQ(now.size(), 1);
    EXPECT_EQ(now[0].id, QStringLiteral("sub-created-1"));
    EXPECT_EQ(now[0].editable, true);
    EXPECT_EQ(now[0].deletable, true);
    EXPECT_FALSE(stored(key(RuleSubscriptions::createPendingKeyPrefix())));
    EXPECT_EQ(service->cachedEntries(QStringLiteral("sub-created-1"))->snapshot.blockDomains.size(), 10);
    drain();
    const QList<FakeRuleSetApi::Call> followUp = api.callsOf(QStringLiteral("user.update_rule_entries"));
    ASSERT_EQ(followUp.size(), 1);
    EXPECT_EQ(hosts(followUp[0].params["add"]), QStringList { QStringLiteral("geosite:cn") });
    EXPECT_EQ(QString::fromStdString(followUp[0].params["operation_id"].get<std::string>()).size(), 64);
}

TEST_F(Sync, ADraftTheServiceRejectsEntirelyStaysLocalAsCloudUnsupported)
{
    AppLogCapture log;
    api.previewReply = [](const QStringList& hosts) {
        Json all = Json::array();
        for (int i = 0; i < hosts.size(); ++i)
            all.push_back(i);
        return Json { { "entry_count", hosts.size() }, { "accepted_count", 0 }, { "reject", { { { "indexes", all } } } } };
    };
    const RuleFileImportResult imported = await(
        service->importRuleFile(RuleSubscriptionAction::direct, { entry("a.example"), entry("b.example") }, QStringLiteral("Local")));
    EXPECT_FALSE(await(imported.sync).subscription);
    EXPECT_EQ(api.count(QStringLiteral("user.create_rule_subscription_from_entries")), 0);
    const QString localId = service->subscriptionsFor(service->currentScope()).first().id;
    EXPECT_EQ(service->draftSyncState(localId), LocalRuleDraftSyncState::cloudUnsupported);
    EXPECT_EQ(log.count(QStringLiteral("归一化协商把上行集合收窄到 0,判为永久失败 (rejected=2 folded=0) draft=") + localId), 1);
    EXPECT_TRUE(stored(key(RuleSubscriptions::createPendingKeyPrefix()))) << "it stays queued for the next sync";
    EXPECT_EQ(failureOf<RuleStateError>(service->editLocalEntries(localId, { entry("x.example") }, {}, {})),
        QStringLiteral("Cloud sync must finish before editing this local file"));
}

TEST_F(Sync, ServiceAnswersThatCannotStandInForTheDraftKeepItPending)
{
    api.storeFewer = 1;
    const RuleFileImportResult short1 = await(
        service->importRuleFile(RuleSubscriptionAction::direct, { entry("a.example"), entry("b.example") }, QStringLiteral("Short")));
    EXPECT_FALSE(await(short1.sync).subscription);
    const QString id = service->subscriptionsFor(service->currentScope()).first().id;
    EXPECT_EQ(service->draftSyncState(id), LocalRuleDraftSyncState::cloudUnsupported);

    api.storeFewer = 0;
    api.incompleteCreation = true;
    ASSERT_TRUE(waitUntilReady(service->materializeAll()));
    drain();
    EXPECT_EQ(service->draftSyncState(id), LocalRuleDraftSyncState::syncing) << "an incomplete answer is retried later";
    EXPECT_TRUE(findSubscription(service->subscriptionsFor(service->currentScope()), id));
}

TEST_F(Sync, TheSameFileImportedTwiceInOneTickBecomesTwoGroups)
{
    // The clock does not move between the two imports.
    const RuleEntryList entries { entry("a.example"), entry("b.example") };
    await(service->importRuleFile(RuleSubscriptionAction::direct, entries, QStringLiteral("Twice")));
    await(service->importRuleFile(RuleSubscriptionAction::direct, entries, QStringLiteral("Twice")));
    const RuleSubscriptionList listed = service->subscriptionsFor(service->currentScope());
    ASSERT_EQ(listed.size(), 2);
    EXPECT_NE(listed[0].id, listed[1].id);
    drain();
    const QList<FakeRuleSetApi::Call> created = api.callsOf(QStringLiteral("user.create_rule_subscription_from_entries"));
    ASSERT_EQ(created.size(), 2);
    const std::string first = created[0].params["operation_id"].get<std::string>();
    const std::string second = created[1].params["operation_id"].get<std::string>();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_NE(first, second);
}

TEST_F(Sync, ImportChecksRefuseBeforeAnythingIsStored)
{
    EXPECT_EQ(
        failureOf<RuleFormatError>(service->importRuleFile(RuleSubscriptionAction::direct, { entry("a.example") }, QStringLiteral("  "))),
        QStringLiteral("Rule file name must be 1-64 characters"));
    EXPECT_EQ(failureOf<RuleFormatError>(service->importRuleFile(RuleSubscriptionAction::direct, {}, QStringLiteral("x"))),
        QStringLiteral("Rule file does not contain any rules"));
    EXPECT_EQ(failureOf<RuleFormatError>(service->importRuleFile(RuleSubscriptionAction::direct, { entry("lonely") }, QStringLiteral("x"))),
        QStringLiteral("the file holds no rule this device supports"));
    EXPECT_EQ(
        failureOf<RuleFormatError>(service->importRuleFile(RuleSubscriptionAction::direct, { entry("geoip:cn@x") }, QStringLiteral("x"))),
        QStringLiteral("the file's rules only work on this device; no cloud rule group can be created: geoip:cn@x (invalid geoip tag)"));
    EXPECT_TRUE(store->keys().isEmpty());
}

TEST_F(Sync, ACreationOvertakenByAResetChangesNothing)
{
    api.holdNext(QStringLiteral("user.create_rule_subscription_from_entries"));
    const RuleFileImportResult imported
        = await(service->importRuleFile(RuleSubscriptionAction::direct, { entry("a.example") }, QStringLiteral("Gone")));
    drain();
    ASSERT_EQ(api.count(QStringLiteral("user.create_rule_subscription_from_entries")), 1);
    service->resetForAirport();
    EXPECT_FALSE(imported.sync.result().subscription);
    ASSERT_TRUE(waitUntilReady(service->ensureLoaded()));
    api.release(QStringLiteral("user.create_rule_subscription_from_entries"));
    drain();
    EXPECT_EQ(api.count(QStringLiteral("user.remove_rule_subscription")), 0) << "a reset drops the work itself";
}

TEST_F(SyncWithGroup, AMergeImportSendsItsChangeInChunksAndSummarisesIt)
{
    RuleEntryList file;
    for (int i = 0; i < 2500; ++i)
        file.append(RuleEntry(QStringLiteral("m%1.example").arg(i), RuleEntryAction::proxy));
    file.append(entry("a.example", RuleEntryAction::proxy)); // an update
    file.append(entry("b.example", RuleEntryAction::block)); // already there
    file.append(entry("geoip:cn@x", RuleEntryAction::proxy)); // local only
    const RuleEntryList loaded { entry("a.example"), entry("b.example", RuleEntryAction::block) };
    const RuleMergePlan plan = planRuleMerge(loaded, file);
    EXPECT_EQ(plan.add.size(), 2501);
    EXPECT_EQ(plan.update.size(), 1);
    const RuleEntryList shown = entriesAfterMerge(loaded, plan);
    EXPECT_EQ(shown.first().host, QStringLiteral("geoip:cn@x"));
    EXPECT_EQ(shown[2501].action, RuleEntryAction::proxy);
    EXPECT_EQ(shown.size(), 2503);
    EXPECT_EQ(mergeChunks(plan).size(), 3);

    int edits = 0;
    const RuleMergeSummary summary = await(runRuleMerge(
                                               [&](const RuleEntryList& add, const RuleEntryList& update) {
                                                   ++edits;
                                                   EXPECT_LE(add.size(), 1000);
                                                   return service->editLocalEntries(QStringLiteral("s1"), add, update, {});
                                               },
                                               plan),
        60000);
    EXPECT_EQ(edits, 3);
    EXPECT_EQ(summary.applied, 2502);
    EXPECT_EQ(summary.localOnly, 1);
    EXPECT_EQ(summary.skipped, 0);
    drain();
}

} // namespace
