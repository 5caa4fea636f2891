#include "app/platform/crypto.h"
#include "app/routing/rules/rule_blob_codec.h"
#include "rule_subscriptions_fixture.h"
#include "tests/support/qt_printers.h"

#include <QDir>
#include <QFile>

namespace {

using namespace std::chrono_literals;

using Connect = RuleSubscriptionsTest;

class EncryptedLikeError : public AppError {
public:
    EncryptedLikeError(int code, const QString& message)
        : AppError(QStringLiteral("encrypted_http"), message)
        , m_text((QStringLiteral("EncryptedHttpException(") + QString::number(code) + QStringLiteral("): ") + message).toStdString())
    {
    }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

TEST_F(Connect, ARefreshAppliesTheListingAndKeepsLocalDrafts)
{
    api.addSubscription(QStringLiteral("s1"), { entry("a.example") });
    api.defaultGroupsJson
        = { Json::parse(R"({"group_id":"airport_block","name":"Ads","category":"block","entry_count":7,"enabled":false})") };
    api.extraListFields = Json::parse(R"({"quota_subscriptions":9})");
    store->seed(QStringLiteral("rule_sub_create_pending_v1__AIRPORT_3B71E9D04A62"),
        QStringLiteral(
            R"([{"operation_id":"op2","local_id":"local-file-bbb","name":"New","entries":[{"host":"b.example","action":"block"}]}])"));
    api.holdNext(QStringLiteral("user.create_rule_subscription_from_entries"));
    const QList<RuleSubscriptionEntries> entries = await(service->refresh());
    const RuleSubscriptionList list = service->subscriptionsFor(service->currentScope());
    ASSERT_EQ(list.size(), 2);
    EXPECT_TRUE(findSubscription(list, QStringLiteral("local-file-bbb")));
    EXPECT_EQ(service->disabledDefaultGroupIds(), QSet<QString> { QStringLiteral("airport_block") });
    EXPECT_EQ(service->usageFor(account.airportId)->quotaSubscriptions, 9);
    EXPECT_EQ(service->usageFor(account.airportId)->enabledSubscriptions, 2);
    ASSERT_EQ(entries.size(), 2);
    for (const RuleSubscriptionEntries& e : entries) {
        if (e.subscription.id == u"s1")
            EXPECT_EQ(e.snapshot.directDomains, QStringList { QStringLiteral("a.example") }) << "the blob's lists as delivered";
        else
            EXPECT_EQ(e.snapshot.blockDomains, QStringList { QStringLiteral("domain:b.example") })
                << "a draft is materialized from its own entries";
    }
    EXPECT_TRUE(stored(key(RuleSubscriptions::metadataKeyPrefix())));
    EXPECT_TRUE(stored(key(RuleSubscriptions::defaultsKeyPrefix())));
    EXPECT_EQ(stored(RuleSubscriptions::accountOwnerKey()), QStringLiteral("user-1"));
    api.release(QStringLiteral("user.create_rule_subscription_from_entries"));
    drain();
}

TEST_F(Connect, AServiceWithoutRuleSetsDegradesToNoneAndDoesNotBlock)
{
    AppLogCapture log;
    api.failNext(QStringLiteral("user.list_rule_subscriptions"),
        EncryptedLikeError(1004, QStringLiteral("未知的 Action: user.list_rule_subscriptions")));
    EXPECT_TRUE(await(service->refresh()).isEmpty());
    api.failNext(QStringLiteral("user.list_rule_subscriptions"),
        EncryptedLikeError(1004, QStringLiteral("未知的 Action: user.list_rule_subscriptions")));
    EXPECT_TRUE(await(service->refresh()).isEmpty());
    EXPECT_EQ(log.count(QStringLiteral(
                  "[RuleSubscriptions] airport=AIRPORT_3B71E9D04A62 middleware does not support rule subscriptions yet (1004 "
                  "unknown action); feature degrades to 0 subs. This is expected during the Phase F rollout window.")),
        1);
    EXPECT_TRUE(service->isFeatureUnavailable(account.airportId));
    EXPECT_NO_THROW(await(service->ensureMetadataForConnect()));
    EXPECT_EQ(api.count(QStringLiteral("user.list_rule_subscriptions")), 2) << "the default groups are known (none)";
}

TEST_F(Connect, ARefusedListingLetsTheConnectGoOnAndIsRetriedAtTheNextConnect)
{
    AppLogCapture log;
    api.failNext(QStringLiteral("user.list_rule_subscriptions"), RuleSubscriptionException(4201, QStringLiteral("quota")));
    EXPECT_NO_THROW(await(service->ensureMetadataForConnect()));
    EXPECT_TRUE(service->isMetadataDegraded(account.airportId));
    EXPECT_TRUE(service->defaultGroupsOfCurrentAirport().isEmpty());
    // Already degraded: any failure now counts as a refusal, and is not logged again.
    api.failNext(QStringLiteral("user.list_rule_subscriptions"), std::runtime_error("network down"));
    EXPECT_NO_THROW(await(service->ensureMetadataForConnect()));
    EXPECT_EQ(api.count(QStringLiteral("user.list_rule_subscriptions")), 2);
    EXPECT_EQ(log.count(QStringLiteral(
                  "[RuleSubscriptions] airport=AIRPORT_3B71E9D04A62 rule metadata refused by the service (RuleSubscriptionException(4201): "
                  "quota); connecting with no airport default groups for this session and retrying on the next connect")),
        1);
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0],
        QStringLiteral(
            "rule_subscription_service|rule-metadata-degraded|RuleSubscriptionException|RuleSubscriptionException(4201): quota"));
    EXPECT_NO_THROW(await(service->ensureMetadataForConnect()));
    EXPECT_FALSE(service->isMetadataDegraded(account.airportId)) << "a listing that succeeds ends the degraded state";
    EXPECT_EQ(api.count(QStringLiteral("user.list_rule_subscriptions")), 3);
    EXPECT_NO_THROW(await(service->ensureMetadataForConnect()));
    EXPECT_EQ(api.count(QStringLiteral("user.list_rule_subscriptions")), 3) << "known default groups are not fetched again";
}

TEST_F(Connect, OtherListingFailuresFailTheConnect)
{
    api.failNext(QStringLiteral("user.list_rule_subscriptions"), std::runtime_error("network down"));
    const Future<void> connect = service->ensureMetadataForConnect();
    ASSERT_TRUE(waitUntilReady(connect));
    EXPECT_TRUE(connect.hasError());
    EXPECT_FALSE(service->isMetadataDegraded(account.airportId));
}

TEST_F(Connect, GroupsAreMaterializedThreeAtATimeWithinTheBudget)
{
    for (int i = 0; i < 8; ++i)
        api.addSubscription(QStringLiteral("s%1").arg(i), { RuleEntry(QStringLiteral("h%1.example").arg(i), RuleEntryAction::proxy) });
    holdBlobs = true;
    const Future<QList<RuleSubscriptionEntries>> all = service->refresh();
    waitForBlobRequests(3);
    EXPECT_EQ(blobRequests, 3) << "never more than three downloads at once";
    while (blobRequests < 8 && !all.isReady()) {
        const int before = blobRequests;
        releaseBlobs();
        holdBlobs = true;
        waitForBlobRequests(before + 1);
        EXPECT_LE(int(held.size()), 3);
    }
    releaseBlobs();
    const QList<RuleSubscriptionEntries> got = await(all);
    ASSERT_EQ(got.size(), 8);
    EXPECT_EQ(blobRequests, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(got[i].snapshot.proxyDomains, QStringList { QStringLiteral("h%1.example").arg(i) }) << "results in list order";
}

TEST_F(Connect, LoadingThatOutlastsTwentyFiveSecondsCancelsTheConnect)
{
    // Three downloads give up after 20 s each; the fourth runs into the whole set's 25 s.
    for (int i = 0; i < 4; ++i)
        api.addSubscription(QStringLiteral("s%1").arg(i), { RuleEntry(QStringLiteral("h%1.example").arg(i), RuleEntryAction::direct) });
    ASSERT_TRUE(waitUntilReady(service->ensureLoaded()));
    holdBlobs = true;
    const Future<QList<RuleSubscriptionEntries>> all = service->refresh();
    waitForBlobRequests(1);
    advance(24s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(all.isReady());
    advance(1s);
    EXPECT_EQ(failureOf<RuleSubscriptionConnectBlocked>(all),
        QStringLiteral("rule subscriptions did not load in time; the connection was cancelled"));
    // The loading goes on past the cancelled connect: let it end before the service does.
    releaseBlobs();
    EXPECT_TRUE(waitUntilReady(service->refresh()));
}

TEST_F(Connect, ABlockingGroupWithoutContentCancelsTheConnectUntilItHasOnceLoaded)
{
    AppLogCapture log;
    api.addSubscription(QStringLiteral("ads"), { entry("ads.example", RuleEntryAction::block) });
    api.subscriptions[0].name = QStringLiteral("Ads");
    const RuleSubscription ads = api.subscriptions[0];
    failingDigests.insert(ads.sha256);
    EXPECT_EQ(failureOf<RuleSubscriptionConnectBlocked>(service->refresh()),
        QStringLiteral("blocking rules \"Ads\" unavailable; the connection was cancelled"));
    EXPECT_EQ(service->subscriptionsFor(service->currentScope()).first().localStatus, RuleLocalStatus::contentFailed);

    failingDigests.clear();
    const QList<RuleSubscriptionEntries> good = await(service->materializeAll());
    ASSERT_EQ(good.size(), 1);
    EXPECT_FALSE(service->subscriptionsFor(service->currentScope()).first().localStatus);

    // New content that fails: the last good lists are kept and the connect goes on.
    const RuleSubscription changed
        = await(toFuture(api.updateRuleEntries(QStringLiteral("ads"), {}, { entry("more.example", RuleEntryAction::block) }, {}, {})));
    ASSERT_NE(changed.sha256, ads.sha256);
    failingDigests.insert(changed.sha256);
    const QList<RuleSubscriptionEntries> kept = await(service->refresh());
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept[0].snapshot.blockDomains, QStringList { QStringLiteral("ads.example") });
    EXPECT_EQ(log.count(QStringLiteral("; retaining last-known-good sha=") + ads.sha256), 1);
    EXPECT_EQ(service->subscriptionsFor(service->currentScope()).first().localStatus, RuleLocalStatus::keptLastGood);
}

TEST_F(Connect, ANonBlockingGroupWithoutContentIsSkipped)
{
    AppLogCapture log;
    const RuleSubscription s = api.addSubscription(QStringLiteral("plain"), { entry("a.example") });
    failingDigests.insert(s.sha256);
    EXPECT_TRUE(await(service->refresh()).isEmpty());
    EXPECT_EQ(log.startingWith(QStringLiteral("[RuleSubscriptions] materialization failed for plain (plain): ")).size(), 1);
    EXPECT_TRUE(log.startingWith(QStringLiteral("[RuleSubscriptions] materialization failed for plain (plain): "))
                    .first()
                    .endsWith(QStringLiteral("; non-blocking subscription skipped")));
}

TEST_F(Connect, TheBlobCacheIsKeyedBySubscriptionAndCheckedByDigest)
{
    AppLogCapture log;
    api.addSubscription(QStringLiteral("s1"), { entry("a.example") });
    api.addSubscription(QStringLiteral("s2"), { entry("a.example") });
    ASSERT_EQ(await(service->refresh()).size(), 2);
    const QString cacheDir = dir.path() + QStringLiteral("/rule_sub_blobs/");
    const QString s1File = cacheDir + Crypto::hex(Crypto::sha256("s1")) + QStringLiteral(".twrb");
    const QString s2File = cacheDir + Crypto::hex(Crypto::sha256("s2")) + QStringLiteral(".twrb");
    EXPECT_TRUE(QFileInfo::exists(s1File));
    EXPECT_TRUE(QFileInfo::exists(s2File)) << "the same digest still gets a file per subscription";
    EXPECT_EQ(blobRequests, 2);

    QFile corrupt(s1File);
    ASSERT_TRUE(corrupt.open(QIODevice::WriteOnly | QIODevice::Truncate));
    corrupt.write("garbage");
    corrupt.close();
    service = std::make_unique<RuleSubscriptions>(neighbours(), clock());
    ASSERT_EQ(await(service->materializeAll()).size(), 2);
    EXPECT_EQ(blobRequests, 3) << "only the corrupted copy is downloaded again";
    EXPECT_EQ(log.count(QStringLiteral("[RuleSubscriptions] cached blob sha mismatch for s1, re-downloading")), 1);
}

TEST_F(Connect, TheCoreGetsOneRecordPerEnabledGroup)
{
    api.addSubscription(QStringLiteral("on"), { entry("a.example", RuleEntryAction::proxy) });
    api.addSubscription(QStringLiteral("off"), { entry("b.example") }, false);
    ASSERT_TRUE(waitUntilReady(service->refresh()));
    const std::optional<QList<RuleSubscriptionRouting>> records = await(service->snapshotForCore());
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1);
    EXPECT_EQ(records->first().subscriptionId, QStringLiteral("on"));
    EXPECT_EQ(records->first().rules.proxyDomains, QStringList { QStringLiteral("a.example") });
    api.subscriptions[0].enabled = false;
    ASSERT_TRUE(waitUntilReady(service->refresh()));
    EXPECT_FALSE(await(service->snapshotForCore()));
}

} // namespace
