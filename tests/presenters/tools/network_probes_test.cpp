// The probes' pure rules: private addresses, the Wi-Fi score and its levels, the permission
// phrases of a flush's output, and how connection kinds are read and named.

#include "app/presenters/tools/network_probes.h"
#include "tests/support/fake_connectivity_source.h"
#include "tests/support/fake_network_interfaces.h"

#include <gtest/gtest.h>

namespace {

TEST(NetworkProbesTest, PrivateIpv4IsTenOneNinetyTwoOneSixtyEightAndOneSeventyTwoSixteenToThirtyOne)
{
    const std::pair<const char*, bool> cases[] = {
        { "10.0.0.1", true },
        { "192.168.1.20", true },
        { "172.16.0.5", true },
        { "172.31.255.1", true },
        { "172.32.0.5", false },
        { "172.15.0.1", false },
        { "172.x.0.1", false }, // an unreadable second part counts as 0
        { "172.", false },
        { "192.169.0.1", false },
        { "100.64.0.1", false },
        { "8.8.8.8", false },
        { "fd00::1", false },
        { "", false },
    };
    for (const auto& [address, isPrivate] : cases)
        EXPECT_EQ(isPrivateIpv4(QString::fromLatin1(address)), isPrivate) << address;
}

TEST(NetworkProbesTest, TheWifiScoreTableAndItsLevels)
{
    const QStringList privateOnly { QStringLiteral("192.168.1.20"), QStringLiteral("10.0.0.7") };
    const QStringList withPublic { QStringLiteral("192.168.1.20"), QStringLiteral("172.32.0.5") };
    struct Case {
        bool publicIp;
        bool dns;
        QStringList addresses;
        int score;
        WifiRisk risk;
    };
    const Case cases[] = {
        { true, true, privateOnly, 100, WifiRisk::low },
        { false, true, privateOnly, 80, WifiRisk::medium },
        { true, true, withPublic, 70, WifiRisk::medium },
        { false, false, privateOnly, 60, WifiRisk::high },
        { false, true, withPublic, 50, WifiRisk::high },
        { false, false, {}, 40, WifiRisk::high },
        { false, false, withPublic, 30, WifiRisk::high },
    };
    for (const Case& c : cases) {
        const int score = wifiSecurityScore(c.publicIp, c.dns, c.addresses);
        EXPECT_EQ(score, c.score) << c.publicIp << c.dns << c.addresses.join(QLatin1Char(',')).toStdString();
        EXPECT_EQ(wifiRiskOf(score), c.risk) << score;
    }
    EXPECT_EQ(wifiRiskOf(85), WifiRisk::low);
    EXPECT_EQ(wifiRiskOf(84), WifiRisk::medium);
    EXPECT_EQ(wifiRiskOf(65), WifiRisk::medium);
    EXPECT_EQ(wifiRiskOf(64), WifiRisk::high);
}

TEST(NetworkProbesTest, PermissionPhrasesInAnyCase)
{
    for (const char* text :
        { "Access is denied.", "ipconfig: PERMISSION DENIED", "Operation not permitted", "The requested operation requires elevation.",
            "Please Run As Administrator", "Failed to flush caches: Access denied", "Interactive authentication required." })
        EXPECT_TRUE(looksLikePermissionError(QString::fromLatin1(text))) << text;
    for (const char* text : { "", "Successfully flushed the DNS Resolver Cache.", "Failed to flush caches: Unit not found" })
        EXPECT_FALSE(looksLikePermissionError(QString::fromLatin1(text))) << text;
}

TEST(NetworkProbesTest, ConnectionKindsAreReadNamedOnceAndNoneWins)
{
    FakeConnectivitySource source;
    source.kinds = { QStringLiteral("wifi"), QStringLiteral("vpn"), QStringLiteral("wifi"), QStringLiteral("satellite") };
    const std::optional<QList<ConnectionKind>> kinds = readConnectionTypes(source);
    ASSERT_TRUE(kinds);
    EXPECT_EQ(*kinds, (QList<ConnectionKind> { ConnectionKind::wifi, ConnectionKind::vpn, ConnectionKind::wifi, ConnectionKind::other }));
    EXPECT_EQ(
        describedConnectionKinds(*kinds), (QList<ConnectionKind> { ConnectionKind::wifi, ConnectionKind::vpn, ConnectionKind::other }));
    EXPECT_EQ(describedConnectionKinds({}), QList<ConnectionKind> { ConnectionKind::none });
    EXPECT_EQ(describedConnectionKinds({ ConnectionKind::ethernet, ConnectionKind::none }), QList<ConnectionKind> { ConnectionKind::none });

    source.unavailable = true;
    EXPECT_EQ(readConnectionTypes(source), std::nullopt) << "a platform that cannot tell is not the same as no connection";
}

TEST(NetworkProbesTest, LocalAddressesAreSortedAndDistinct)
{
    FakeNetworkInterfaces interfaces;
    interfaces.addresses = { QStringLiteral("192.168.1.20"), QStringLiteral("10.0.0.7"), QStringLiteral("192.168.1.20") };
    EXPECT_EQ(listLocalIpv4(interfaces), (QStringList { QStringLiteral("10.0.0.7"), QStringLiteral("192.168.1.20") }));
}

} // namespace
