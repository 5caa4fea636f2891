#include "app/routing/routing_errors.h"
#include "app/routing/rules/airport_rule_snapshot.h"
#include "app/routing/rules/routing_pack_identity.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);

AirportRuleSnapshot withLists()
{
    AirportRuleSnapshot s;
    s.airportId = QStringLiteral("A1");
    s.directDomains = { QStringLiteral("d") };
    s.directIps = { QStringLiteral("1.1.1.1") };
    s.blockDomains = { QStringLiteral("b") };
    s.blockIps = { QStringLiteral("2.2.2.2") };
    s.proxyDomains = { QStringLiteral("p") };
    s.proxyIps = { QStringLiteral("3.3.3.3") };
    return s;
}

TEST(AirportRuleSnapshot, FreshForOneHourIncludingTheFuture)
{
    AirportRuleSnapshot s;
    for (const auto& [ageSeconds, fresh] : std::initializer_list<std::pair<int, bool>> {
             { 59 * 60, true }, { 3600, true }, { 3601, false }, { 61 * 60, false }, { -600, true } }) {
        s.fetchedAt = kNow.addSecs(-ageSeconds);
        EXPECT_EQ(s.isFresh(kNow), fresh) << ageSeconds;
    }
}

TEST(AirportRuleSnapshot, RulesAndAirportMatching)
{
    EXPECT_FALSE(hasAnyRules(std::nullopt));
    AirportRuleSnapshot s;
    EXPECT_FALSE(hasAnyRules(s));
    s.proxyIps = { QStringLiteral("1.1.1.1") };
    EXPECT_TRUE(hasAnyRules(s));
    s.airportId = QStringLiteral(" A1 ");
    EXPECT_TRUE(s.matchesAirport(QStringLiteral("A1  ")));
    EXPECT_FALSE(s.matchesAirport(QStringLiteral("A2")));
}

TEST(AirportRuleSnapshot, DisabledDefaultGroupsTakeTheirTiersOut)
{
    const AirportRuleSnapshot s = withLists();
    const AirportRuleSnapshot noBlock = s.withoutDisabledGroups({ QStringLiteral("airport_block") });
    EXPECT_TRUE(noBlock.blockDomains.isEmpty());
    EXPECT_TRUE(noBlock.blockIps.isEmpty());
    EXPECT_EQ(noBlock.directDomains, s.directDomains);
    EXPECT_EQ(noBlock.proxyIps, s.proxyIps);
    EXPECT_EQ(s.withoutDisabledGroups({ QStringLiteral("other") }), s);
    EXPECT_EQ(s.withoutDisabledGroups({}), s);
    const AirportRuleSnapshot none = s.withoutDisabledGroups({ QStringLiteral("airport_direct"), QStringLiteral("airport_proxy") });
    EXPECT_TRUE(none.directDomains.isEmpty() && none.directIps.isEmpty() && none.proxyDomains.isEmpty() && none.proxyIps.isEmpty());
    EXPECT_EQ(none.blockDomains, s.blockDomains);
}

TEST(AirportRuleSnapshot, LegacyJsonReadsAsTheBinaryWouldHold)
{
    const auto read = [](const char* text) { return snapshotFromLegacyJson(QByteArray(text), kNow); };
    const auto asText = read(R"({"version":" 7 ","airport_id":"A1","fetched_at":"1700000000","direct_domains":["a"," a ","",null,"b"]})");
    const auto asInt = read(R"({"version":"7","airport_id":"A1","fetched_at":1700000000})");
    ASSERT_TRUE(asText && asInt);
    EXPECT_EQ(asText->version, QStringLiteral("7"));
    EXPECT_EQ(asText->fetchedAt, asInt->fetchedAt);
    EXPECT_EQ(asText->fetchedAt.toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ(asText->directDomains, (QStringList { QStringLiteral("a"), QStringLiteral("b") }));
    EXPECT_TRUE(asText->proxyIps.isEmpty());

    const auto nullTime = read(R"({"version":"7","airport_id":"A1","fetched_at":null,"block_ips":"not a list"})");
    ASSERT_TRUE(nullTime);
    EXPECT_EQ(nullTime->fetchedAt, kNow);
    EXPECT_TRUE(nullTime->blockIps.isEmpty());
    EXPECT_FALSE(read(R"({"version":"7","airport_id":"  "})"));
    EXPECT_FALSE(read(R"({"airport_id":"A1"})"));
    EXPECT_FALSE(read(R"([1,2])"));
    EXPECT_THROW(read("{not json"), RuleFormatError);
}

TEST(AirportRuleSnapshot, InlineReplyKeepsItsVersionAndTakesTheScopeTenant)
{
    const Json reply = Json::parse(R"({"format":"json","version":" v9 ","airport_id":"OTHER","proxy_domains":["x",3,"x"]})");
    const AirportRuleSnapshot s = snapshotFromReplyJson(reply, QStringLiteral("A1"), kNow);
    EXPECT_EQ(s.version, QStringLiteral(" v9 "));
    EXPECT_EQ(s.airportId, QStringLiteral("A1"));
    EXPECT_EQ(s.fetchedAt, kNow);
    EXPECT_EQ(s.proxyDomains, (QStringList { QStringLiteral("x"), QStringLiteral("3") }));
    const AirportRuleSnapshot empty = snapshotFromReplyJson(Json::object(), QStringLiteral("A1"), kNow);
    EXPECT_TRUE(empty.version.isEmpty());
    EXPECT_FALSE(empty.hasAnyRules());
}

TEST(RoutingPackIdentity, RequiredFieldsAndOptionalDigests)
{
    const auto read = [](const char* text) { return RoutingPackIdentity::fromJson(Json::parse(text)); };
    const auto full = read(
        R"({"airport_id":" A1 ","manifest_version":" m1 ","pack_version":"p1","url":"https://x/y","sha256":" ABCD ","etag":" \"e1\" "})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->airportId, QStringLiteral("A1"));
    EXPECT_EQ(full->manifestVersion, QStringLiteral("m1"));
    EXPECT_EQ(full->sha256, QStringLiteral("abcd"));
    EXPECT_EQ(full->etag, QStringLiteral("\"e1\""));
    EXPECT_EQ(compactJsonText(full->toJson()),
        QStringLiteral(
            R"({"airport_id":"A1","manifest_version":"m1","pack_version":"p1","url":"https://x/y","sha256":"abcd","etag":"\"e1\""})"));
    const auto bare = read(R"({"airport_id":"A1","manifest_version":"m1","url":"u","sha256":"  ","etag":5})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->sha256);
    EXPECT_FALSE(bare->etag);
    EXPECT_EQ(
        compactJsonText(bare->toJson()), QStringLiteral(R"({"airport_id":"A1","manifest_version":"m1","pack_version":"","url":"u"})"));
    EXPECT_FALSE(read(R"({"airport_id":"A1","manifest_version":"m1"})"));
    EXPECT_FALSE(read(R"({"airport_id":"A1","url":"u"})"));
    EXPECT_FALSE(read(R"({"manifest_version":"m1","url":"u"})"));
}

} // namespace
