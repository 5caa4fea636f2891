#include "app/presenters/account_figures.h"
#include "tests/presenters/account_state_rig.h"
#include "tests/support/drive.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class ShellAccountDataTest : public AccountStateRig { };

TEST_F(ShellAccountDataTest, LoadsSubscriptionUserInfoAndPlansIntoTheFigures)
{
    setInfo({ { "plan_id", 5 }, { "plan_name", "Own" }, { "balance", 1234 }, { "transfer_enable", 2147483648LL }, { "u", 536870912 },
        { "d", 536870912 }, { "expired_at", 0 } });
    setGeneration(9);
    QSignalSpy changed(account.get(), &ShellAccountData::changed);
    const auto result = drive(clock(), account->reloadAccountData());
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(result.generation, 9);
    const AccountFigures& f = account->figures();
    EXPECT_TRUE(f.userLoaded);
    EXPECT_TRUE(f.plansLoaded);
    EXPECT_FALSE(f.plansFailed);
    ASSERT_EQ(f.plans.size(), 1);
    EXPECT_EQ(f.planId, 5);
    EXPECT_EQ(f.planName, QStringLiteral("Own")) << "plan 5 is not in the list";
    EXPECT_DOUBLE_EQ(f.balance, 12.34);
    EXPECT_DOUBLE_EQ(f.totalGb, 2.0);
    EXPECT_DOUBLE_EQ(f.usedGb, 1.0);
    EXPECT_DOUBLE_EQ(f.remainingGb, 1.0);
    EXPECT_EQ(f.expiryText, QString());
    EXPECT_TRUE(f.planActive);
    EXPECT_GT(changed.count(), 0);
    ASSERT_TRUE(account->cachedBaseline());
    EXPECT_EQ(account->cachedBaseline()->generation, 9);
    EXPECT_EQ(account->cachedBaseline()->sessionGeneration, 1);
    ASSERT_TRUE(cachedSubscription);
    EXPECT_EQ(cachedSubscription->planId, 5);
    EXPECT_TRUE(printed.contains(QStringLiteral("[RootShellNew] User data loading finished")));
}

TEST(AccountFiguresTest, ApplySubscription)
{
    struct Case {
        const char* name;
        AccountSubscription s;
        QString planName;
        double totalGb, remainingGb;
    };
    const auto sub = [](qint64 planId, std::optional<QString> name, qint64 total, qint64 used) {
        AccountSubscription s;
        s.planId = planId;
        s.planName = std::move(name);
        s.total = total;
        s.upload = used;
        return s;
    };
    const qint64 gib = 1073741824;
    const std::vector<Case> cases {
        { "listed plan", sub(2, QStringLiteral("Own"), 4 * gib, gib), QStringLiteral("Listed"), 4.0, 3.0 },
        { "unlisted, own name", sub(5, QStringLiteral("Own"), 0, 3 * gib), QStringLiteral("Own"), 0.0, 0.0 },
        { "unlisted, no name", sub(5, std::nullopt, gib, 2 * gib), QStringLiteral("5"), 1.0, 0.0 },
        { "no plan", sub(0, QStringLiteral("Own"), 0, 0), QStringLiteral("No subscription"), 0.0, 0.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountFigures f;
        Plan listed;
        listed.id = 2;
        listed.name = QStringLiteral("Listed");
        f.plans = { listed };
        f.applySubscription(c.s, QStringLiteral("No subscription"));
        EXPECT_EQ(f.planName, c.planName);
        EXPECT_DOUBLE_EQ(f.totalGb, c.totalGb);
        EXPECT_DOUBLE_EQ(f.remainingGb, c.remainingGb);
        EXPECT_EQ(f.expiryText, QString());
    }
    AccountFigures f;
    AccountSubscription dated;
    dated.expiresAt = QDateTime(QDate(2027, 3, 4), QTime(12, 0)).toSecsSinceEpoch();
    f.applySubscription(dated, QString());
    EXPECT_EQ(f.expiryText, QStringLiteral("2027-03-04"));
}

TEST_F(ShellAccountDataTest, AFailedPlanLoadIsRetriedByTheNextLoadAndASuccessfulOneIsNot)
{
    query.failures[QStringLiteral("plan.list")] = std::make_exception_ptr(std::runtime_error("plans down"));
    drive(clock(), account->reloadAccountData());
    EXPECT_TRUE(account->figures().plansLoaded);
    EXPECT_TRUE(account->figures().plansFailed);
    EXPECT_TRUE(account->figures().userLoaded) << "the other loads still apply";
    EXPECT_TRUE(printed.contains(QStringLiteral("[RootShellNew] Failed to load plans: plans down")));
    query.failures.clear();
    drive(clock(), account->reloadAccountData());
    EXPECT_FALSE(account->figures().plansFailed);
    EXPECT_EQ(query.count("plan.list"), 2);
    drive(clock(), account->reloadAccountData());
    EXPECT_EQ(query.count("plan.list"), 2);
}

TEST_F(ShellAccountDataTest, APlanTheReaderRefusesIsReadReducedUnlessItsIdIsText)
{
    query.answers[QStringLiteral("plan.list")] = Json { { "items",
        Json::array({ Json { { "id", 3 }, { "name", "R" }, { "reset_traffic_method", "1" }, { "month_price", 100 } } }) } };
    drive(clock(), account->reloadAccountData());
    ASSERT_EQ(account->figures().plans.size(), 1);
    EXPECT_EQ(account->figures().plans[0].name, QStringLiteral("R"));
    EXPECT_EQ(account->figures().plans[0].month_price, 100);
}

TEST_F(ShellAccountDataTest, APlanWhoseIdIsTextFailsThePlanLoadAsAWhole)
{
    query.answers[QStringLiteral("plan.list")]
        = Json { { "items", Json::array({ Json { { "id", 4 } }, Json { { "id", "12" }, { "name", "T" } } }) } };
    drive(clock(), account->reloadAccountData());
    EXPECT_TRUE(account->figures().plansFailed);
    EXPECT_TRUE(account->figures().plans.isEmpty()) << "the reduced reader does not save it";
}

TEST_F(ShellAccountDataTest, ALoadOvertakenByATenantSwitchOrANewerLoadChangesNothing)
{
    query.held.insert(QStringLiteral("user.info"));
    Future<ShellAccountData::AccountLoadResult> first = account->reloadAccountData();
    tenant = QStringLiteral("OTHER");
    query.release(QStringLiteral("user.info"), Json { { "plan_id", 7 } });
    ASSERT_TRUE(driveUntilReady(clock(), first));
    EXPECT_FALSE(first.result().complete);
    EXPECT_FALSE(account->figures().userLoaded);
    EXPECT_FALSE(account->figures().planId.has_value());

    Future<ShellAccountData::AccountLoadResult> older = account->reloadAccountData();
    Future<ShellAccountData::AccountLoadResult> newer = account->reloadAccountData();
    query.release(QStringLiteral("user.info"), Json { { "plan_id", 8 } });
    ASSERT_TRUE(driveUntilReady(clock(), older) && driveUntilReady(clock(), newer));
    EXPECT_FALSE(older.result().complete);
    EXPECT_TRUE(newer.result().complete);
    EXPECT_EQ(account->figures().planId, 8);
}

TEST_F(ShellAccountDataTest, ConnectRefusalsFollowTheLoadedFigures)
{
    EXPECT_FALSE(account->isSubscriptionExpired()) << "nothing loaded yet";
    clock().setWallTime(QDateTime::fromSecsSinceEpoch(2000000, Qt::UTC));
    setInfo({ { "plan_id", 1 }, { "expires", 2000000 }, { "transfer_enable", 100 }, { "u", 60 }, { "d", 40 } });
    drive(clock(), account->reloadAccountData());
    EXPECT_TRUE(account->isSubscriptionExpired()) << "expired from its exact second on";
    EXPECT_TRUE(account->isTrafficExhausted());
    setInfo({ { "plan_id", 0 }, { "expires", 1 }, { "transfer_enable", 0 }, { "u", 60 } });
    drive(clock(), account->reloadAccountData());
    EXPECT_FALSE(account->isSubscriptionExpired());
    EXPECT_FALSE(account->isTrafficExhausted());
}

TEST_F(ShellAccountDataTest, RequestsDuringARefreshFoldIntoOneFurtherPass)
{
    holdNodes = true;
    Future<void> refresh = account->requestCoalescedRefresh();
    drive(clock(), Future<void>::ready());
    ASSERT_EQ(nodeLoads, 1);
    for (int i = 0; i < 3; ++i)
        account->onSubscriptionVersionChanged();
    heldNodes.front().complete(ShellAccountData::NodeLoadOutcome { true, false });
    for (int i = 0; i < 100 && nodeLoads < 2; ++i)
        advance(10ms);
    ASSERT_EQ(nodeLoads, 2);
    heldNodes.back().complete(ShellAccountData::NodeLoadOutcome { true, false });
    ASSERT_TRUE(driveUntilReady(clock(), refresh));
    advance(1s);
    EXPECT_EQ(nodeLoads, 2);
    EXPECT_EQ(subscriptionClears, 2);
    EXPECT_EQ(logs.count(QStringLiteral("[RootShell] subscription_version changed → proactive refresh (nodes + user data)")), 3);
    EXPECT_EQ(loadTenants, (QStringList { tenant, tenant }));
}

TEST_F(ShellAccountDataTest, ResumesRefreshAtMostOncePer45Seconds)
{
    drive(clock(), account->refreshOnResume());
    EXPECT_EQ(nodeLoads, 1) << "the first resume always refreshes";
    advance(10s);
    drive(clock(), account->refreshOnResume());
    EXPECT_EQ(nodeLoads, 1);
    advance(36s);
    drive(clock(), account->refreshOnResume());
    EXPECT_EQ(nodeLoads, 2);
}

TEST_F(ShellAccountDataTest, AnEntitlementRefreshThatFallsShortOfTheGenerationIsNotASuccess)
{
    const EntitlementWatchScope scope { account->advanceScopeCounter(), sessions.currentGeneration, tenant };
    setGeneration(6);
    account->offerRefreshRequest({ 7, EntitlementAccessState::active, scope });
    drive(clock(), account->requestCoalescedRefresh());
    EXPECT_EQ(nodeLoads, 1);
    EXPECT_EQ(account->refreshResult().generation, 6);
    EXPECT_FALSE(account->refreshResult().success) << "6 does not reach 7, though nodes loaded";

    setGeneration(7);
    account->offerRefreshRequest({ 7, EntitlementAccessState::active, scope });
    drive(clock(), account->requestCoalescedRefresh());
    EXPECT_TRUE(account->refreshResult().success);

    nodeOutcome = { false, false };
    account->offerRefreshRequest({ 7, EntitlementAccessState::active, scope });
    drive(clock(), account->requestCoalescedRefresh());
    EXPECT_FALSE(account->refreshResult().success) << "no nodes";
}

TEST_F(ShellAccountDataTest, ARequestOfAnOlderScopeGivesTheDefaultResultWithoutLoading)
{
    const EntitlementWatchScope scope { account->advanceScopeCounter(), sessions.currentGeneration, tenant };
    account->offerRefreshRequest({ 2, EntitlementAccessState::active, scope });
    account->resetForAirportSwitch();
    account->offerRefreshRequest({ 2, EntitlementAccessState::active, scope });
    drive(clock(), account->requestCoalescedRefresh());
    EXPECT_EQ(nodeLoads, 0);
    EXPECT_EQ(query.count("user.info"), 0);
    EXPECT_FALSE(account->refreshResult().generation.has_value());
    EXPECT_FALSE(account->refreshResult().success);
}

TEST_F(ShellAccountDataTest, TheKeptRequestIsTheNewestAndPrefersARevocation)
{
    const EntitlementWatchScope scope { 1, 1, tenant };
    account->offerRefreshRequest({ 5, EntitlementAccessState::active, scope });
    account->offerRefreshRequest({ 4, EntitlementAccessState::banned, scope });
    EXPECT_EQ(account->refreshRequest()->generation, 5);
    account->offerRefreshRequest({ 5, EntitlementAccessState::expired, scope });
    EXPECT_EQ(account->refreshRequest()->accessState, EntitlementAccessState::expired);
    account->offerRefreshRequest({ 5, EntitlementAccessState::active, scope });
    EXPECT_EQ(account->refreshRequest()->accessState, EntitlementAccessState::expired);
}

TEST(RefreshCoalescerTest, AFailingPassReachesEveryWaiterAndLeavesItReady)
{
    ScopedVirtualClock time;
    int runs = 0;
    std::deque<Completer<void>> passes;
    RefreshCoalescer coalescer([&] {
        ++runs;
        passes.push_back({});
        return passes.back().future();
    });
    Future<void> a = coalescer.request();
    Future<void> b = coalescer.request();
    EXPECT_TRUE(a.sameAs(b));
    passes.front().fail(std::make_exception_ptr(std::runtime_error("pass failed")));
    ASSERT_EQ(runs, 2) << "the request made during the pass gets its run";
    EXPECT_FALSE(a.isReady());
    passes.back().complete();
    ASSERT_TRUE(a.isReady());
    EXPECT_THROW(a.result(), std::runtime_error);
    EXPECT_FALSE(coalescer.running());
    Future<void> c = coalescer.request();
    EXPECT_EQ(runs, 3);
    passes.back().complete();
    EXPECT_TRUE(c.isReady() && !c.hasError());
}

} // namespace

namespace {

class RefreshActionTest : public AccountStateRig {
protected:
    RefreshActionTest()
    {
        ShellAccountData::Neighbours n = neighbours();
        ShellAccountData::RefreshActionHooks& h = n.refreshAction;
        h.cancelAutoConnect = [this] { steps.append(QStringLiteral("cancel auto-connect")); };
        h.nodeLoadInFlight = [this]() -> std::optional<Future<void>> {
            if (inFlight)
                return inFlight->future();
            return std::nullopt;
        };
        h.beginChainedNodeLoad = [this] { steps.append(QStringLiteral("begin node load")); };
        h.refreshTenantConfig = [this] {
            steps.append(QStringLiteral("config"));
            return configFailure ? Future<void>::failed(configFailure) : Future<void>::ready();
        };
        h.presentError = [this](const std::exception_ptr&, const QString& scenario) {
            steps.append(QStringLiteral("present ") + scenario);
            return std::pair<QString, QString>(QStringLiteral("Config failed"), QStringLiteral("tr-1"));
        };
        h.loadNodesChained = [this] {
            steps.append(QStringLiteral("nodes"));
            return Future<ShellAccountData::NodeRefreshOutcome>::ready(nodes);
        };
        h.showErrorToast = [this](const QString& text) { toasts.append(QStringLiteral("error: ") + text); };
        h.showSuccessToast = [this](const QString& text) { toasts.append(QStringLiteral("success: ") + text); };
        h.genericFailureText = [] { return QStringLiteral("Something went wrong"); };
        h.refreshSucceededText = [] { return QStringLiteral("Refreshed"); };
        h.traceIdLabel = [] { return QStringLiteral("Trace ID"); };
        account = std::make_unique<ShellAccountData>(n);
    }

    std::optional<Completer<void>> inFlight;
    std::exception_ptr configFailure;
    ShellAccountData::NodeRefreshOutcome nodes;
    QStringList steps;
    QStringList toasts;
};

TEST_F(RefreshActionTest, ANodeLoadInFlightIsOnlyWaitedFor)
{
    inFlight.emplace();
    Future<void> refresh = account->refreshConfig();
    EXPECT_FALSE(refresh.isReady());
    inFlight->complete();
    ASSERT_TRUE(driveUntilReady(clock(), refresh));
    EXPECT_EQ(steps, QStringList { QStringLiteral("cancel auto-connect") });
    EXPECT_TRUE(toasts.isEmpty());
    EXPECT_EQ(query.count("user.info"), 0);
}

TEST_F(RefreshActionTest, RefreshesConfigurationAccountAndNodesThenOneToast)
{
    drive(clock(), account->refreshConfig());
    EXPECT_EQ(steps,
        (QStringList {
            QStringLiteral("cancel auto-connect"), QStringLiteral("begin node load"), QStringLiteral("config"), QStringLiteral("nodes") }));
    EXPECT_TRUE(account->figures().userLoaded);
    EXPECT_EQ(subscriptionClears, 1);
    EXPECT_EQ(toasts, QStringList { QStringLiteral("success: Refreshed") });
}

TEST_F(RefreshActionTest, FailuresShareOneErrorToastWithATraceLine)
{
    struct Case {
        const char* name;
        bool configFails;
        ShellAccountData::NodeRefreshOutcome nodes;
        QString toast;
    };
    const std::vector<Case> cases {
        { "config only", true, {}, QStringLiteral("error: Config failed\nTrace ID: tr-1") },
        { "nodes win", true, { true, QStringLiteral("No nodes"), QStringLiteral("tr-2") },
            QStringLiteral("error: No nodes\nTrace ID: tr-2") },
        { "nodes without text", false, { true, QStringLiteral("  "), std::nullopt }, QStringLiteral("error: Something went wrong") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        toasts.clear();
        configFailure = c.configFails ? std::make_exception_ptr(std::runtime_error("bootstrap down")) : nullptr;
        nodes = c.nodes;
        drive(clock(), account->refreshConfig());
        EXPECT_EQ(toasts, QStringList { c.toast });
    }
    EXPECT_TRUE(printed.contains(QStringLiteral("[RootShellNew] refreshConfig failed: bootstrap down")));
}

} // namespace
