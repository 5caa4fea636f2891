#include "tests/core/kiln_core_service_test_support.h"
#include "tests/support/fake_preferences_store.h"

#include "app/api/airport_service.h"
#include "app/egress/chain_proxy_error.h"
#include "app/nodes/config/proxy_config_request.h"
#include "app/storage/settings_service.h"

namespace {

ServerNode shadowsocks(const char* server)
{
    ServerNodeExtras extras;
    extras.uuid = QStringLiteral("pw");
    return ServerNode(QString::fromLatin1(server), QStringLiteral("n"), 8388, QStringLiteral("shadowsocks"), Json::object(), extras);
}

class ProxyConfigRequestTest : public KilnCoreServiceTest {
protected:
    void SetUp() override
    {
        makeService(Core::loaded);
        ASSERT_TRUE(waitUntilReady(settings.load()));
    }

    ProxyConfigRequest request()
    {
        ProxyConfigSources sources;
        sources.core = service.get();
        sources.settings = &settings;
        sources.lanCredentials = [this] { return Future<std::optional<std::pair<QString, QString>>>::ready(credentials); };
        sources.refreshChainExit = [this](const OutboundChainCapability&) { return Future<std::optional<ServerNode>>::ready(chainExit); };
        sources.airportDnsList = [] { return QStringList { QStringLiteral("9.9.9.9") }; };
        sources.recordLaneEvent = [this](const QString& code, const Json&) { laneCodes << code; };
        return ProxyConfigRequest(sources);
    }

    Future<ProxyConfigBuildResult> build(const ServerNode& node, std::optional<LaneSplitPlan> lane = std::nullopt)
    {
        ProxyConfigRequest r = request();
        Future<ProxyConfigBuildResult> result = r.build(node, std::nullopt, QStringLiteral("cs"), std::move(lane), std::nullopt);
        EXPECT_TRUE(waitUntilReady(result));
        return result;
    }

    std::shared_ptr<FakePreferencesStore> store = std::make_shared<FakePreferencesStore>();
    SettingsService settings { fakePreferencesSource(store) };
    std::optional<std::pair<QString, QString>> credentials;
    std::optional<ServerNode> chainExit;
    QStringList laneCodes;
};

} // namespace

TEST_F(ProxyConfigRequestTest, LanToggleWithoutCredentialsStaysOnLoopback)
{
    ASSERT_TRUE(waitUntilReady(settings.setLanProxyEnabled(true)));
    credentials = std::make_pair(QStringLiteral("user"), QString());
    const ProxyConfigBuildResult result = build(shadowsocks("h.example")).result();
    const Json document = Json::parse(result.document.toStdString());
    EXPECT_EQ(document["I"][0]["l"], "127.0.0.1");
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] LAN proxy toggle is ON but credentials are missing")));
    EXPECT_FALSE(result.chainExitUsed);
    // Rule mode (the default) and the airport's DNS list: one upstream after the domestic ones.
    EXPECT_EQ(document["D"]["sv"][2], "9.9.9.9");
    EXPECT_EQ(document["observability"]["connection_session_id"], "cs");

    credentials = std::make_pair(QStringLiteral("user"), QStringLiteral("secret"));
    const Json shared = Json::parse(build(shadowsocks("h.example")).result().document.toStdString());
    EXPECT_EQ(shared["I"][1]["l"], "0.0.0.0");
    EXPECT_EQ(shared["I"][1]["s"]["accounts"][0]["user"], "user");
    EXPECT_EQ(shared["I"][0]["c"], "mixed"); // devcore reports mixed inbounds
}

TEST_F(ProxyConfigRequestTest, ChainExitDropsTheLaneSplit)
{
    chainExit = shadowsocks("exit.example");
    LaneSplitPlan lane { shadowsocks("lane.example"), {}, QStringLiteral("pool-a") };
    const ProxyConfigBuildResult result = build(shadowsocks("h.example"), lane).result();
    EXPECT_TRUE(result.chainExitUsed);
    EXPECT_FALSE(result.laneSplit.has_value());
    EXPECT_EQ(laneCodes, QStringList { QStringLiteral("disabled_chain") });
    const Json document = Json::parse(result.document.toStdString());
    EXPECT_EQ(document["O"][1]["t"], "chain-entry");
    EXPECT_EQ(document["R"]["rl"][0]["network"], "udp");
}

TEST_F(ProxyConfigRequestTest, ChainExitNeedsAChainSafeEntry)
{
    chainExit = shadowsocks("exit.example");
    const ServerNode hysteria(QStringLiteral("h.example"), QStringLiteral("hy"), 443, QStringLiteral("hysteria2"), Json::object());
    Future<ProxyConfigBuildResult> result = build(hysteria);
    try {
        result.result();
        FAIL();
    } catch (const ChainProxyError& error) {
        EXPECT_EQ(error.text(),
            QStringLiteral("chain_entry_protocol_unsupported: The selected airport node cannot be used as a TCP chain entry."));
    }
}

TEST_F(ProxyConfigRequestTest, AConnectOfThisProcessTakesTheAirportsDnsListAndTheChainExit)
{
    AirportConfig config;
    config.dnsList = { QStringLiteral("9.9.9.9"), QStringLiteral("149.112.112.112") };
    AirportService::instance().applyConfig(config);
    const ProxyConfigSources sources = ProxyConfigSources::forProcess(*service);
    ASSERT_TRUE(sources.airportDnsList);
    EXPECT_EQ(sources.airportDnsList(), (QStringList { QStringLiteral("9.9.9.9"), QStringLiteral("149.112.112.112") }));
    EXPECT_TRUE(bool(sources.refreshChainExit));
    EXPECT_TRUE(bool(sources.lanCredentials));

    // Custom servers replace the airport's list; without them the document carries it.
    EXPECT_EQ(ProxyConfig::apiDnsServers({}, sources.airportDnsList()), sources.airportDnsList());
    EXPECT_EQ(
        ProxyConfig::apiDnsServers({ QStringLiteral("1.1.1.1") }, sources.airportDnsList()), QStringList { QStringLiteral("1.1.1.1") });
}

// Entries stored before the dialog checked them (or by hand) are left out of the document
// with a log line; with none left the airport's list applies.
TEST_F(ProxyConfigRequestTest, StoredDnsServersThatAreNoAddressesAreLeftOut)
{
    struct Case {
        QStringList stored;
        const char* upstream; // rule mode: the one upstream server after the domestic ones
        QStringList logged;
    };
    const Case cases[] = {
        { { QStringLiteral("dns.example"), QStringLiteral("01.2.3.4"), QStringLiteral("1.1.1.1") }, "1.1.1.1",
            { QStringLiteral("dns.example"), QStringLiteral("01.2.3.4") } },
        { { QStringLiteral("fe80::1%eth0"), QStringLiteral("2606:4700::1111") }, "2606:4700::1111", { QStringLiteral("fe80::1%eth0") } },
        { { QStringLiteral("dns.example") }, "9.9.9.9", { QStringLiteral("dns.example") } },
    };
    for (const Case& c : cases) {
        log.clear();
        ASSERT_TRUE(waitUntilReady(settings.setCustomDnsServers(c.stored)));
        const QString text = build(shadowsocks("h.example")).result().document;
        const Json document = Json::parse(text.toStdString());
        EXPECT_EQ(document["D"]["sv"][2], c.upstream) << c.stored.join(QLatin1Char(',')).toStdString();
        for (const QString& bad : c.logged) {
            EXPECT_FALSE(text.contains(bad)) << bad.toStdString();
            EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Stored custom DNS server is not an IP address, left out: ") + bad))
                << bad.toStdString();
        }
    }
}
