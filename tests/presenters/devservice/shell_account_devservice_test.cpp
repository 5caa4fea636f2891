// The shell's account state against the service double, in virtual time kept in step with
// real time while the service holds the long poll.

#include "app/auth/auth_gate.h"
#include "app/connection/connection_lifecycle.h"
#include "app/plans/tarn_v2_core_api.h"
#include "app/presenters/shell_account_data.h"
#include "app/presenters/shell_entitlement_watch.h"
#include "app/transport/developer_configuration.h"
#include "tests/support/dev_service_api_client.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

namespace {

const QString kTenant = QStringLiteral("AIRPORT_3B71E9D04A62");

class ShellAccountDevserviceTest : public DevServiceSuite<TempAppDataTest, 31> {
protected:
    void SetUp() override
    {
        DevServiceSuite::SetUp();
        if (setUpStopped())
            return;
        time.clock.setWallTime(QDateTime::currentDateTimeUtc());
        control(QStringLiteral("POST"), QStringLiteral("/control/clock"), Json { { "offset_seconds", 0 } });
        control(QStringLiteral("DELETE"), QStringLiteral("/control/entitlement"));
        client = std::make_unique<DevServiceApiClient>(*service, QStringLiteral("dev-account-data"));
        ASSERT_TRUE(client->signedIn() && client->bootstrap()) << "no session or no bootstrap";

        TarnV2CoreApi::Dependencies apiDeps;
        apiDeps.api = &client->api();
        apiDeps.query = &client->query();
        apiDeps.sessions = &client->sessions;
        apiDeps.putCaps = [](const Json&, qint64) { return true; };
        api = std::make_shared<TarnV2CoreApi>(apiDeps);

        ShellAccountData::Neighbours n;
        n.api = api;
        n.sessionGeneration = [this] { return client->sessions.currentGeneration; };
        n.putSubscriptionInfo = [](const AccountSubscription&, qint64) { return true; };
        n.clearSubscriptionInfo = [] {};
        n.tenantId = [] { return kTenant; };
        n.loadNodesForced = [this](QString) {
            ++nodeLoads;
            return Future<ShellAccountData::NodeLoadOutcome>::ready({ true, false });
        };
        n.noSubscriptionText = [] { return QStringLiteral("No subscription"); };
        n.clock = &time.clock;
        account = std::make_unique<ShellAccountData>(n);

        ShellEntitlementWatch::Neighbours w;
        w.account = account.get();
        w.api = api;
        w.lifecycle = &lifecycle;
        w.sessionGeneration = n.sessionGeneration;
        w.tenantId = n.tenantId;
        w.watchRoutedAsV3Read = [] { return std::optional<bool>(true); };
        w.validatorAccepts = [] { return true; };
        w.disconnect = [this] {
            ++disconnects;
            return Future<bool>::ready(true);
        };
        w.isConnected = [] { return Future<bool>::ready(false); };
        w.revokedCleanup = [this](QString text) {
            cleanups.append(text);
            return Future<void>::ready();
        };
        w.isAuthInvalid = AuthGate::isAuthInvalidError;
        w.appLog = [this](const QString& line) { logs.append(line); };
        w.watch.clock = &time.clock;
        watch = std::make_unique<ShellEntitlementWatch>(w);
    }

    void TearDown() override
    {
        if (watch && watch->watch())
            watch->watch()->reset();
    }

    static Json control(const QString& method, const QString& path, const Json& body = Json::object())
    {
        return service->control(method, path, body);
    }

    // Delivers real events, moving virtual time on by the real time that passed.
    template <typename Done> bool waitUntil(Done done, int limitMs = 30000)
    {
        QElapsedTimer real;
        real.start();
        qint64 last = 0;
        while (!done() && real.elapsed() < limitMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
            const qint64 now = real.elapsed();
            time.clock.advance(Duration(now - last));
            last = now;
        }
        return done();
    }

    ScopedVirtualClock time;
    ConnectionLifecycle lifecycle;
    std::unique_ptr<DevServiceApiClient> client;
    std::shared_ptr<TarnV2CoreApi> api;
    std::unique_ptr<ShellAccountData> account;
    std::unique_ptr<ShellEntitlementWatch> watch;
    int nodeLoads = 0;
    int disconnects = 0;
    QStringList cleanups;
    QStringList logs;
};

TEST_F(ShellAccountDevserviceTest, LoadsTheFiguresAndFollowsTheEntitlementWatch)
{
    const qint64 gib = 1073741824;
    const qint64 expires = QDateTime::currentSecsSinceEpoch() + 10 * 86400;
    control(QStringLiteral("POST"), QStringLiteral("/control/account"),
        Json {
            { "plan_id", 2 }, { "expires", expires }, { "upload", gib }, { "download", gib }, { "total", 10 * gib }, { "balance", 2550 } });

    Future<ShellAccountData::AccountLoadResult> load = account->reloadAccountData();
    ASSERT_TRUE(waitUntil([&] { return load.isReady(); }));
    ASSERT_FALSE(load.hasError());
    EXPECT_TRUE(load.result().complete);
    EXPECT_EQ(load.result().generation, 1);
    const AccountFigures& f = account->figures();
    ASSERT_EQ(f.plans.size(), 2);
    EXPECT_EQ(f.plans[1].month_price, 3000) << "the service's short key, normalised";
    EXPECT_EQ(f.plans[1].device_limit, 5);
    EXPECT_EQ(f.planName, QStringLiteral("Pro")) << "plan 2's name from the plan list";
    EXPECT_DOUBLE_EQ(f.totalGb, 10.0);
    EXPECT_DOUBLE_EQ(f.usedGb, 2.0);
    EXPECT_DOUBLE_EQ(f.balance, 25.5);
    EXPECT_TRUE(f.planActive);
    EXPECT_EQ(f.expiryText, QDateTime::fromSecsSinceEpoch(expires).toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd")));

    Future<EntitlementWatchTicket> started = watch->startEntitlementWatch();
    ASSERT_TRUE(waitUntil([&] { return started.isReady(); }));
    ASSERT_TRUE(started.result().allowed);
    ASSERT_NE(watch->watch(), nullptr);
    ASSERT_TRUE(watch->watch()->isActive());
    ASSERT_TRUE(waitUntil([&] { return control(QStringLiteral("GET"), QStringLiteral("/control/entitlement"))["polls"] >= 1; }));

    // A bump: one coalesced refresh reaching generation 2.
    control(QStringLiteral("POST"), QStringLiteral("/control/entitlement"), Json { { "bump", true } });
    ASSERT_TRUE(waitUntil([&] { return watch->watch()->appliedGeneration() == 2; })) << logs.join(u'\n').toStdString();
    EXPECT_EQ(nodeLoads, 1);
    EXPECT_EQ(account->refreshResult().generation, 2);
    EXPECT_TRUE(account->refreshResult().success);
    EXPECT_TRUE(cleanups.isEmpty());
    EXPECT_EQ(disconnects, 0);

    // A revocation: noticed at once, torn down through the hook once, then refreshed.
    const EntitlementWatchTicket ticket = started.result();
    control(QStringLiteral("POST"), QStringLiteral("/control/entitlement"),
        Json { { "access_state", "over_quota" }, { "reason_code", "traffic" } });
    ASSERT_TRUE(waitUntil([&] { return watch->watch()->appliedGeneration() == 3; })) << logs.join(u'\n').toStdString();
    EXPECT_EQ(cleanups, QStringList { QStringLiteral("Access revoked: overQuota (traffic)") });
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(nodeLoads, 2);
    EXPECT_FALSE(watch->allows(ticket));
    EXPECT_EQ(lifecycle.activeTeardowns(), 0);

    // The service withdrawing the watch stops it for the session.
    control(QStringLiteral("POST"), QStringLiteral("/control/entitlement"), Json { { "unavailable", true } });
    ASSERT_TRUE(waitUntil([&] { return !watch->watch()->isActive(); }));
    EXPECT_TRUE(logs.contains(
        QStringLiteral("[EntitlementWatch] Entitlement watch is unavailable for this account; using legacy refresh signals.")));
}

} // namespace
