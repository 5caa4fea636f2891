#include "app/routing/routing_errors.h"
#include "app/routing/rules/geo_capability.h"
#include "app/routing/rules/geo_diag.h"
#include "app/routing/rules/outbound_family.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/fake_geo_core_access.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace {

const QString kDigestUpper = QStringLiteral("ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789");
const QString kBuiltin = QStringLiteral("1111111111111111111111111111111111111111111111111111111111111111");

Json site(const std::string& text)
{
    return Json { { "geo", { { "site", Json::parse(text) } } } };
}

class GeoCapabilityTest : public ::testing::Test {
protected:
    void SetUp() override { GeoCapability::setBuiltinGeositeSha256(std::nullopt); }
    void TearDown() override { GeoCapability::setBuiltinGeositeSha256(std::nullopt); }

    FakeGeoCoreAccess core;
    int assetReads = 0;
    std::optional<QByteArray> asset;
    GeoCapability geo { core, [this]() -> std::optional<QByteArray> {
                           ++assetReads;
                           if (!asset)
                               throw AppError(QStringLiteral("asset"), QStringLiteral("no such file"));
                           return asset;
                       } };
};

TEST_F(GeoCapabilityTest, SiteCapabilityMapFollowsTheCoreThenTheBuiltInDigest)
{
    const std::optional<QString> none;
    EXPECT_EQ(compactJsonText(GeoCapability::siteCapabilityMap(
                  site(R"({"loaded":true,"sha256":")" + kDigestUpper.toStdString() + R"(","regex_v1":false})"), kBuiltin)),
        QStringLiteral(
            R"({"geosite_sha256":"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789","geosite_regex_v1":false,"regexp_v1":false})"));
    EXPECT_EQ(GeoCapability::siteCapabilityMap(site(R"({"loaded":true,"sha256":"abc"})"), kBuiltin), Json::object());
    EXPECT_EQ(
        GeoCapability::siteCapabilityMap(site(R"({"loaded":true,"sha256":")" + kDigestUpper.left(63).toStdString() + R"("})"), kBuiltin),
        Json::object());
    EXPECT_EQ(compactJsonText(GeoCapability::siteCapabilityMap(site(R"({"loaded":false,"deferred":true,"size_bytes":1})"), kBuiltin)),
        QStringLiteral(
            R"({"geosite_sha256":"1111111111111111111111111111111111111111111111111111111111111111","geosite_regex_v1":true,"regexp_v1":true})"));
    EXPECT_EQ(GeoCapability::siteCapabilityMap(site(R"({"loaded":false,"deferred":true,"size_bytes":0})"), kBuiltin), Json::object());
    EXPECT_EQ(GeoCapability::siteCapabilityMap(site(R"({"loaded":false})"), kBuiltin), Json::object());
    EXPECT_EQ(GeoCapability::siteCapabilityMap(Json::object(), kBuiltin)["geosite_regex_v1"], true);
    EXPECT_EQ(GeoCapability::siteCapabilityMap(std::nullopt, kBuiltin)["geosite_sha256"], toJson(kBuiltin));
    EXPECT_EQ(GeoCapability::siteCapabilityMap(Json::object(), none), Json::object());
}

TEST_F(GeoCapabilityTest, RoutingRulesCapsCarryTheSortedListsAndTheBundledDigest)
{
    AppLogCapture log;
    asset = QByteArray("site database");
    core.capabilities = Json::parse(R"({"geo":{"site":{"loaded":false,"available_categories":["Google-CN","cn",""," apple-cn "]},
        "ip":{"loaded":true,"available_countries":["US","cn"]}}})");
    const Json caps = geo.routingRulesCaps();
    // sha256("site database")
    const QString digest = QStringLiteral("b6000753efb4de35ef19102694e6eb812b663e8d567fa39443aa429c3452d30a");
    EXPECT_EQ(GeoCapability::builtinGeositeSha256(), digest);
    EXPECT_EQ(compactJsonText(caps),
        QStringLiteral(
            R"({"builtin_geosite_v":1,"builtin_geoip_v":1,"clash_compat":true,"available_geosite_categories":["apple-cn","cn","google-cn"],)"
            R"("available_geoip_countries":["cn","us"]})"));
    EXPECT_EQ(log.messages(),
        (QStringList { QStringLiteral("[GeoCapability] bundled geosite snapshot named: sha256=b6000753efb4 bytes=13"),
            QStringLiteral("[GeoCaps] user.routing_rules caps: geosite=3 categories, geoip=2 countries") }));

    // Without a bound core the last document held still names the lists.
    core.loaded = false;
    const Json bare = geo.routingRulesCaps();
    EXPECT_EQ(bare["geosite_sha256"], toJson(digest));
    EXPECT_EQ(bare["builtin_geosite_v"], 1);
    core.loaded = true;
    core.capabilities = Json::object();
    EXPECT_EQ(geo.routingRulesCaps()["builtin_geosite_v"], 0) << "a fresh report without geo data lists nothing";
    EXPECT_EQ(assetReads, 1);
}

TEST_F(GeoCapabilityTest, AMissingAssetIsLoggedAndNotReadAgain)
{
    AppLogCapture log;
    geo.ensureBuiltinGeositeDigest();
    geo.ensureBuiltinGeositeDigest();
    EXPECT_EQ(assetReads, 1);
    EXPECT_FALSE(GeoCapability::builtinGeositeSha256());
    EXPECT_EQ(log.messages(), QStringList { QStringLiteral("[GeoCapability] bundled geosite snapshot unavailable: no such file") });
    asset = QByteArray();
    GeoCapability fresh(core, [] { return std::optional<QByteArray>(QByteArray()); });
    fresh.ensureBuiltinGeositeDigest();
    EXPECT_FALSE(GeoCapability::builtinGeositeSha256()) << "an empty asset names nothing";
}

TEST_F(GeoCapabilityTest, NoCoreMeansNoReadAndNoCapabilities)
{
    core.loaded = false;
    core.capabilities = site(R"({"loaded":true})");
    EXPECT_FALSE(geo.readCapabilities());
    EXPECT_EQ(core.reads, 0);
    EXPECT_TRUE(geo.loadedCategories().isEmpty());
}

TEST_F(GeoCapabilityTest, PanelTagDiffLogsWhatTheCoreHasNotLoaded)
{
    AppLogCapture log;
    AirportRuleSnapshot pack;
    pack.directDomains = { QStringLiteral("geosite:Video@!cn"), QStringLiteral("domain:a.example") };
    pack.blockIps = { QStringLiteral("GEOIP:xx"), QStringLiteral("geoip:cn") };

    core.capabilities = Json::object();
    geo.diffPanelTags(pack);
    geo.diffPanelTags(pack);
    ASSERT_EQ(log.messages().size(), 1);
    EXPECT_TRUE(log.messages()[0].startsWith(QStringLiteral("[GeoCapability] kernel geo capabilities are not available yet;")));

    core.capabilities = Json::parse(R"({"geo":{"site":{"available_categories":[]},"ip":{}}})");
    geo.diffPanelTags(pack);
    ASSERT_EQ(log.messages().size(), 2);
    EXPECT_TRUE(
        log.messages()[1].startsWith(QStringLiteral("[GeoCapability] kernel geo capability block is present but no rs.bin/rd.bin")));

    core.capabilities = Json::parse(R"({"geo":{"site":{"available_categories":["video"]},"ip":{"available_countries":["CN"]}}})");
    geo.readCapabilities(); // as every routing-rules request does
    geo.diffPanelTags(pack);
    ASSERT_EQ(log.messages().size(), 3);
    EXPECT_EQ(log.messages()[2],
        QStringLiteral(
            "[GeoCapability] panel referenced 1 geoip: tags missing from loaded rd.bin/geoip data. Samples: \"xx\". Loaded: 1 countries."));

    // The last document that carried geo data is kept; a document without it is not read.
    core.capabilities = Json::object();
    geo.diffPanelTags(pack);
    ASSERT_EQ(log.messages().size(), 4);
    EXPECT_EQ(log.messages()[3], log.messages()[2]);
}

TEST(GeoDiag, LogsOncePerChangeAndNamesTheIssues)
{
    AppLogCapture log;
    GeoDiag diag;
    QSignalSpy changed(&diag, &GeoDiag::changed);
    const Json ok = Json::parse(R"({"geo":{"ip":{"loaded":true,"country_count":"250"},"site":{"loaded":true,"category_count":10,
        "available_categories":["CN","apple-cn","google-cn","tld-cn","category-games@cn"]}}})");
    diag.check(ok);
    diag.check(ok);
    Json more = ok;
    more["geo"]["site"]["category_count"] = 11;
    diag.check(more);
    diag.check(Json::parse(
        R"({"geo":{"ip":{"loaded":false},"site":{"loaded":true,"category_count":2.9,"available_categories":["cn","tld-cn"]}}})"));
    diag.check(Json::parse(R"({"no_geo":true})"));
    EXPECT_EQ(log.messages(),
        (QStringList { QStringLiteral("[GeoDiag] ok: rd_countries=250, rs_categories=10"),
            QStringLiteral("[GeoDiag] ok: rd_countries=250, rs_categories=11"),
            QStringLiteral("[GeoDiag] ISSUE: rd.bin not loaded; missing categories=apple-cn,google-cn,category-games@cn (rd_countries=0, "
                           "rs_categories=2)") }));
    EXPECT_EQ(changed.count(), 3);
    ASSERT_TRUE(diag.lastObservation());
    EXPECT_EQ(diag.lastObservation()->availableCategories, (QStringList { QStringLiteral("cn"), QStringLiteral("tld-cn") }));
}

TEST(OutboundFamily, WarnsWhenNoProxyOutboundCarriesUdp)
{
    AppLogCapture log;
    FakeGeoCoreAccess core;
    OutboundFamily family(core);
    QSignalSpy updated(&family, &OutboundFamily::updated);

    core.capabilities
        = Json::parse(R"({"outbound_family":{"by_tag":[{"tag":" p0 ","kind":"Proxy","supports_udp":false},"junk"],"tcp":1}})");
    OutboundFamilySnapshot s = family.refresh();
    ASSERT_EQ(s.entries.size(), 1);
    EXPECT_EQ(s.entries[0].kind, QStringLiteral("proxy"));
    core.capabilities->at("outbound_family")["by_tag"].push_back(Json::parse(R"({"tag":"p2","kind":"proxy","supports_udp":true})"));
    s = family.refresh();
    EXPECT_TRUE(s.hasUdpProxy());
    core.capabilities = Json::parse(R"({"outbound_family":{"tcp":2,"udp":0}})");
    EXPECT_FALSE(family.refresh().hasByTag);
    core.capabilities = Json::parse(R"({"outbound_family":{"tcp":0,"udp":0}})");
    family.refresh();
    core.capabilities.reset();
    const OutboundFamilySnapshot empty = family.refresh();
    EXPECT_TRUE(empty.hasByTag);
    EXPECT_EQ(empty.tcp, 0);
    EXPECT_EQ(log.messages(),
        (QStringList { QStringLiteral("[OutboundFamily] airport has no UDP-capable proxy outbound (tcp=1 udp=0 tags=p0)"),
            QStringLiteral("[OutboundFamily] airport has no UDP-capable proxy outbound (tcp=2 udp=0 tags=)") }));
    EXPECT_EQ(updated.count(), 5);

    core.capabilities = Json::parse(R"({"outbound_family":{"by_tag":[{"tag":5}]}})");
    EXPECT_THROW(family.refresh(), RuleFormatError);
    core.capabilities = Json::parse(R"({"outbound_family":{"tcp":"1"}})");
    EXPECT_THROW(family.refresh(), RuleFormatError);
    core.capabilities = Json::parse(R"({"outbound_family":[]})");
    EXPECT_THROW(family.refresh(), RuleFormatError);
}

} // namespace
