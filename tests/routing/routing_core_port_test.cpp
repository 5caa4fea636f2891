#include "app/routing/routing_core_port.h"
#include "app/routing/rules/geo_capability.h"
#include "app/routing/rules/routing_rules.h"
#include "app/routing/rules/rule_blob_codec.h"
#include "rule_subscriptions_fixture.h"
#include "tests/support/fake_geo_core_access.h"
#include "tests/support/fake_routing_rules_api.h"

#include <QDir>
#include <QFile>

namespace {

// The core service's port over a RoutingRules holding a pack on disk and the rule sets of
// the fake service.
class RoutingCorePortTest : public RuleSubscriptionsTest {
protected:
    RoutingCorePortTest()
    {
        AirportRuleSnapshot stored;
        stored.version = QStringLiteral("v7");
        stored.airportId = QStringLiteral("AIRPORT_3B71E9D04A62");
        stored.fetchedAt = QDateTime::fromSecsSinceEpoch(1772359200, Qt::UTC).toLocalTime(); // the fixture's "now"
        stored.directDomains = { QStringLiteral("domain:cn.example") };
        stored.blockDomains = { QStringLiteral("domain:ads.example") };
        stored.proxyIps = { QStringLiteral("8.8.8.0/24") };
        QFile file(QDir(dir.path()).filePath(QStringLiteral("routing_rules.bin")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(encodeRuleBlob(stored));
    }

    FakeRoutingRulesApi rulesApi;
    FakeGeoCoreAccess geoCore;
    GeoCapability geo { geoCore, [] { return std::optional<QByteArray>(); } };
    RoutingRules rules { account, rulesApi, fetcher, geo, [this] { return dir.path(); }, clock() };
    QList<Json> geoChecks;
    QList<CoreRoutingPort::RoutingInputs> builds;
    RoutingCorePort port { RoutingCorePort::Neighbours { [this]() -> RoutingRules& { return rules; },
        [this]() -> RuleSubscriptions& { return *service; }, [this](const Json& c) { geoChecks.append(c); },
        [this](const CoreRoutingPort::RoutingInputs& inputs) {
            builds.append(inputs);
            return Json { { "rules", Json::array({ 1 }) } };
        } } };
};

TEST_F(RoutingCorePortTest, ConnectRulesLeaveOutTheDefaultGroupsTheUserDisabled)
{
    const std::optional<Json> all = await(port.rulesForConnect());
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)["version"], "v7");
    EXPECT_EQ((*all)["airport_id"], "AIRPORT_3B71E9D04A62");
    EXPECT_EQ((*all)["fetched_at"], 1772359200);
    EXPECT_EQ((*all)["direct_domains"], Json::array({ "domain:cn.example" }));
    EXPECT_EQ((*all)["block_domains"], Json::array({ "domain:ads.example" }));
    EXPECT_EQ((*all)["proxy_ips"], Json::array({ "8.8.8.0/24" }));
    EXPECT_EQ((*all)["block_ips"], Json::array());

    api.defaultGroupsJson
        = { Json::parse(R"({"group_id":"airport_block","name":"Ads","category":"block","entry_count":1,"enabled":false})") };
    ASSERT_TRUE(waitUntilReady(service->refresh()));
    const std::optional<Json> trimmed = await(port.rulesForConnect());
    ASSERT_TRUE(trimmed);
    EXPECT_EQ((*trimmed)["block_domains"], Json::array()) << "the disabled block tier is emptied";
    EXPECT_EQ((*trimmed)["direct_domains"], Json::array({ "domain:cn.example" }));
    EXPECT_EQ(RoutingCorePort::snapshotFromJson(*trimmed).proxyIps, QStringList { QStringLiteral("8.8.8.0/24") });
}

TEST_F(RoutingCorePortTest, NoPackGivesNone)
{
    QFile::remove(QDir(dir.path()).filePath(QStringLiteral("routing_rules.bin")));
    rulesApi.token.reset(); // signed out: nothing is fetched either
    EXPECT_FALSE(await(port.rulesForConnect()));
}

TEST_F(RoutingCorePortTest, RuleSetsReachTheCoreAsRecordsInTheirOrder)
{
    EXPECT_FALSE(await(port.ruleSubscriptionSnapshot())) << "no rule sets: none";
    api.addSubscription(QStringLiteral("s1"), { entry("a.example", RuleEntryAction::proxy) });
    api.addSubscription(QStringLiteral("s2"), { entry("b.example") });
    api.subscriptions[1].defaultAction = RuleSubscriptionAction::reject;
    ASSERT_TRUE(waitUntilReady(service->refresh()));
    const std::optional<Json> records = await(port.ruleSubscriptionSnapshot());
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0]["subscription_id"], "s1");
    EXPECT_EQ((*records)[0]["default_action"], "DIRECT");
    EXPECT_EQ((*records)[0]["rules"]["proxy_domains"], Json::array({ "a.example" }));
    EXPECT_EQ((*records)[1]["default_action"], "REJECT");
    EXPECT_EQ((*records)[1]["rules"]["direct_domains"], Json::array({ "b.example" }));

    const QList<RuleSubscriptionRouting> back = RoutingCorePort::ruleSetsFromJson(*records);
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back[1].action, RuleSubscriptionAction::reject);
    EXPECT_EQ(back[0].rules.proxyDomains, QStringList { QStringLiteral("a.example") });
}

TEST_F(RoutingCorePortTest, AFailedRuleSetSnapshotIsLoggedAndPassedOn)
{
    AppLogCapture log;
    api.addSubscription(QStringLiteral("ads"), { entry("ads.example", RuleEntryAction::block) });
    api.subscriptions[0].name = QStringLiteral("Ads");
    failingDigests.insert(api.subscriptions[0].sha256);
    EXPECT_FALSE(failureOf<RuleSubscriptionConnectBlocked>(service->refresh()).isEmpty()) << "the listing is known, its content not";
    const Future<std::optional<Json>> snapshot = port.ruleSubscriptionSnapshot();
    EXPECT_EQ(failureOf<RuleSubscriptionConnectBlocked>(snapshot), QStringLiteral("拦截规则“Ads”不可用，已取消本次连接以避免放行"));
    EXPECT_EQ(log.startingWith(QStringLiteral("[KilnCore] user subscription snapshot failed: ")).size(), 1);
}

TEST_F(RoutingCorePortTest, TheGeoCheckAndTheBuildGoToTheirNeighbours)
{
    port.geoDiagCheck(Json { { "geo", Json::object() } });
    ASSERT_EQ(geoChecks.size(), 1);
    EXPECT_TRUE(geoChecks[0].contains("geo"));
    CoreRoutingPort::RoutingInputs inputs;
    inputs.routeMode = RouteMode::global;
    EXPECT_EQ(port.buildCoreRouting(inputs), (Json { { "rules", Json::array({ 1 }) } }));
    ASSERT_EQ(builds.size(), 1);
    EXPECT_EQ(builds[0].routeMode, RouteMode::global);
}

TEST(RoutingCorePortJson, ASnapshotSurvivesTheTripAndBadFieldsStayEmpty)
{
    AirportRuleSnapshot s;
    s.version = QStringLiteral("v1");
    s.airportId = QStringLiteral("T");
    s.fetchedAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC).toLocalTime();
    s.directIps = { QStringLiteral("geoip:cn") };
    s.blockIps = { QStringLiteral("10.0.0.0/8"), QStringLiteral("fd00::/8") };
    EXPECT_EQ(RoutingCorePort::snapshotFromJson(RoutingCorePort::snapshotToJson(s)), s);

    const AirportRuleSnapshot odd = RoutingCorePort::snapshotFromJson(
        Json::parse(R"({"version":"v2","fetched_at":"soon","direct_domains":"a.example","proxy_domains":["x.example"]})"));
    EXPECT_EQ(odd.version, QStringLiteral("v2"));
    EXPECT_FALSE(odd.fetchedAt.isValid());
    EXPECT_TRUE(odd.directDomains.isEmpty());
    EXPECT_EQ(odd.proxyDomains, QStringList { QStringLiteral("x.example") });
    EXPECT_TRUE(RoutingCorePort::ruleSetsFromJson(Json::object()).isEmpty());
}

} // namespace
