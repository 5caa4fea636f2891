#include "app/routing/routing_core_port.h"
#include "app/routing/rules/geo_capability.h"
#include "app/routing/rules/routing_rules.h"
#include "app/routing/rules/rule_blob_codec.h"
#include "app/routing/section/core_routing_hooks.h"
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
        stored.proxyDomains = { QStringLiteral("geosite:video"), QStringLiteral("GEOSITE,music@cn,PROXY") };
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
    QList<CoreRoutingInputs> builds;
    RoutingCorePort port { RoutingCorePort::Neighbours { [this]() -> RoutingRules& { return rules; },
        [this]() -> RuleSubscriptions& { return *service; }, [this](const Json& c) { geoChecks.append(c); },
        [this](const CoreRoutingInputs& inputs) {
            builds.append(inputs);
            return CoreRoutingSection { QStringLiteral("as"), {} };
        } } };
};

TEST_F(RoutingCorePortTest, ConnectRulesLeaveOutTheDefaultGroupsTheUserDisabled)
{
    const std::optional<AirportRuleSnapshot> all = await(port.rulesForConnect());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->version, QStringLiteral("v7"));
    EXPECT_EQ(all->directDomains, QStringList { QStringLiteral("domain:cn.example") });
    EXPECT_EQ(all->blockDomains, QStringList { QStringLiteral("domain:ads.example") });
    EXPECT_EQ(all->proxyIps, QStringList { QStringLiteral("8.8.8.0/24") });

    api.defaultGroupsJson
        = { Json::parse(R"({"group_id":"airport_block","name":"Ads","category":"block","entry_count":1,"enabled":false})") };
    ASSERT_TRUE(waitUntilReady(service->refresh()));
    const std::optional<AirportRuleSnapshot> trimmed = await(port.rulesForConnect());
    ASSERT_TRUE(trimmed);
    EXPECT_TRUE(trimmed->blockDomains.isEmpty()) << "the disabled block tier is emptied";
    EXPECT_EQ(trimmed->directDomains, QStringList { QStringLiteral("domain:cn.example") });
    EXPECT_EQ(trimmed->proxyIps, QStringList { QStringLiteral("8.8.8.0/24") });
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

    // The configuration builder gets the same sets in the same order, as values.
    const std::optional<QList<UserRuleSubscription>> forBuilder = await(port.userRuleSubscriptions());
    ASSERT_TRUE(forBuilder);
    ASSERT_EQ(forBuilder->size(), 2);
    EXPECT_EQ((*forBuilder)[0].id, QStringLiteral("s1"));
    EXPECT_EQ((*forBuilder)[0].rules.proxyDomains, QStringList { QStringLiteral("a.example") });
    EXPECT_EQ((*forBuilder)[1].id, QStringLiteral("s2"));
    EXPECT_EQ((*forBuilder)[1].rules.directDomains, QStringList { QStringLiteral("b.example") });
}

TEST_F(RoutingCorePortTest, AFailedRuleSetSnapshotIsLoggedAndPassedOn)
{
    AppLogCapture log;
    api.addSubscription(QStringLiteral("ads"), { entry("ads.example", RuleEntryAction::block) });
    api.subscriptions[0].name = QStringLiteral("Ads");
    failingDigests.insert(api.subscriptions[0].sha256);
    EXPECT_FALSE(failureOf<RuleSubscriptionConnectBlocked>(service->refresh()).isEmpty()) << "the listing is known, its content not";
    const Future<std::optional<Json>> snapshot = port.ruleSubscriptionSnapshot();
    EXPECT_EQ(failureOf<RuleSubscriptionConnectBlocked>(snapshot),
        QStringLiteral("blocking rules \"Ads\" unavailable; the connection was cancelled"));
    EXPECT_FALSE(failureOf<RuleSubscriptionConnectBlocked>(port.userRuleSubscriptions()).isEmpty());
    EXPECT_FALSE(failureOf<RuleSubscriptionConnectBlocked>(port.gatherRouting()).isEmpty()) << "a reload builds nothing";
    EXPECT_EQ(log.startingWith(QStringLiteral("[KilnCore] user subscription snapshot failed: ")).size(), 3);
    EXPECT_TRUE(builds.isEmpty());
}

TEST_F(RoutingCorePortTest, TheGeoCheckGoesToItsNeighbour)
{
    port.geoDiagCheck(Json { { "geo", Json::object() } });
    ASSERT_EQ(geoChecks.size(), 1);
    EXPECT_TRUE(geoChecks[0].contains("geo"));
}

TEST_F(RoutingCorePortTest, AGatheredSectionIsBuiltFromTheRulesAndTheSessionAsGiven)
{
    api.addSubscription(QStringLiteral("s1"), { entry("a.example", RuleEntryAction::proxy) });
    ASSERT_TRUE(waitUntilReady(service->refresh()));
    const CoreRoutingPort::SectionBuild build = await(port.gatherRouting());
    EXPECT_TRUE(builds.isEmpty()) << "gathering builds nothing";
    RoutingCapability capability;
    capability.regexSupported = true;
    const CoreRoutingSection section = build({ true, RouteMode::global, capability });
    EXPECT_EQ(section.domainStrategy, QStringLiteral("as"));
    ASSERT_EQ(builds.size(), 1);
    const CoreRoutingInputs& inputs = builds[0];
    EXPECT_TRUE(inputs.chainExitActive);
    EXPECT_EQ(inputs.routeMode, RouteMode::global);
    EXPECT_FALSE(inputs.blockAds) << "ads are blocked in rule mode only";
    EXPECT_TRUE(inputs.capability.regexSupported);
    ASSERT_TRUE(inputs.airportRules);
    EXPECT_EQ(inputs.airportRules->version, QStringLiteral("v7"));
    ASSERT_TRUE(inputs.userRuleSubscriptions);
    ASSERT_EQ(inputs.userRuleSubscriptions->size(), 1);
    EXPECT_EQ(inputs.userRuleSubscriptions->first().id, QStringLiteral("s1"));
    EXPECT_FALSE(inputs.laneSplit);

    build({ false, RouteMode::rule, {} });
    ASSERT_EQ(builds.size(), 2);
    EXPECT_TRUE(builds[1].blockAds);
}

// The real section builder: every geosite line of the pack and of a rule set reaches the
// core in its tier's rule, next to the plain domains.
TEST_F(RoutingCorePortTest, GeositeLinesOfThePackAndTheRuleSetsReachTheBuiltSection)
{
    api.addSubscription(
        QStringLiteral("s1"), { entry("geosite:netflix", RuleEntryAction::proxy), entry("b.example", RuleEntryAction::proxy) });
    ASSERT_TRUE(waitUntilReady(service->refresh()));
    RoutingCorePort real { RoutingCorePort::Neighbours { [this]() -> RoutingRules& { return rules; },
        [this]() -> RuleSubscriptions& { return *service; }, [](const Json&) {}, &buildCoreRoutingForCore } };
    const CoreRoutingPort::SectionBuild build = await(real.gatherRouting());
    const CoreRoutingSection section = build({ false, RouteMode::rule, {} });
    QStringList proxied;
    for (const CoreRoutingRule& rule : section.rules)
        if (rule.outboundTag == u"p0" && rule.domains)
            proxied += *rule.domains;
    EXPECT_EQ(proxied,
        (QStringList { QStringLiteral("domain:b.example"), QStringLiteral("geosite:netflix"), QStringLiteral("geosite:video"),
            QStringLiteral("geosite:music@cn") }));
}

} // namespace
