// What the settings dialogs accept and show: listener ports, DNS server addresses, the LAN
// share texts and address choice, and the profile's traffic texts.

#include "app/nodes/config/dns_server_input.h"
#include "app/presenters/settings/lan_share.h"
#include "app/presenters/settings/listener_port_input.h"
#include "app/presenters/settings/profile_figures.h"
#include "app/system_net/lan/lan_proxy_credentials.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

TEST(ListenerPortInputTest, TakesDecimalPortsFrom1024To65535)
{
    struct Case {
        const char* text;
        std::optional<int> port;
    };
    const Case cases[] = {
        { "1023", std::nullopt },
        { "1024", 1024 },
        { "65535", 65535 },
        { "65536", std::nullopt },
        { "08080", 8080 },
        { " 21080 ", 21080 },
        { "", std::nullopt },
        { "+2000", std::nullopt },
        { "-2000", std::nullopt },
        { "20 00", std::nullopt },
        { "abc", std::nullopt },
        { "0x500", std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseListenerPort(QString::fromLatin1(c.text)), c.port) << c.text;
}

TEST(ListenerPortInputTest, EqualPortsClashAndEitherMissingIsInvalid)
{
    EXPECT_TRUE(ListenerPortInput::parse(QStringLiteral("21080"), QStringLiteral("21080")).clash());
    EXPECT_FALSE(ListenerPortInput::parse(QStringLiteral("21080"), QStringLiteral("21080")).valid());
    EXPECT_FALSE(ListenerPortInput::parse(QStringLiteral("21080"), QString()).valid());
    EXPECT_FALSE(ListenerPortInput::parse(QStringLiteral("21080"), QString()).clash());
    EXPECT_TRUE(ListenerPortInput::parse(QStringLiteral("21080"), QStringLiteral("21081")).valid());
}

TEST(DnsServerInputTest, AcceptsOnlyAddressesThatParse)
{
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        { "8.8.8.8", true },
        { "2001:4860:4860::8888", true },
        { "::1", true },
        { "fe80::1", true },
        { "::ffff:1.2.3.4", true },
        { "256.1.1.1", false },
        { "1.1.1", false },
        { "01.2.3.4", false },
        { "dns.google", false },
        { "::", true }, // the unspecified address still parses as one
        { "fe80:::1", false },
        { ":::", false },
        { "12345::1", false },
        { "1:2:3:4:5:6:7:8:9", false },
        { "fe80::1%eth0", false },
        { "2001:db8::/32", false },
        { "", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(isDnsServerAddress(QString::fromLatin1(c.text)), c.accepted) << c.text;
}

TEST(DnsServerInputTest, TrimsDropsBlanksAndNamesTheFirstBadEntryAsTyped)
{
    const QStringList entries = cleanDnsServerEntries({ QStringLiteral("  1.1.1.1 "), QStringLiteral(" bad host ") });
    EXPECT_EQ(entries, QStringList({ QStringLiteral("1.1.1.1"), QStringLiteral("bad host") }));
    EXPECT_EQ(firstInvalidDnsServer(entries), QStringLiteral("bad host"));
    EXPECT_EQ(cleanDnsServerEntries({ QString(), QStringLiteral("   ") }), QStringList());
    EXPECT_EQ(firstInvalidDnsServer({ QStringLiteral("9.9.9.9"), QStringLiteral("9.9.9.9") }), std::nullopt);
}

TEST(LanShareTest, PasswordMaskHasOneBulletPerCharacterBetween8And26)
{
    const QChar bullet(0x2022);
    EXPECT_EQ(maskedLanPassword(QString(20, QLatin1Char('a'))), QString(20, bullet));
    EXPECT_EQ(maskedLanPassword(QStringLiteral("abcde")), QString(8, bullet));
    EXPECT_EQ(maskedLanPassword(QString(40, QLatin1Char('a'))), QString(26, bullet));
    EXPECT_EQ(maskedLanPassword(QString()), QString(8, bullet));
}

TEST(LanShareTest, UrlsPercentEncodeTheCredentialsAndMaskOnlyThePassword)
{
    EXPECT_EQ(lanShareUrl(QStringLiteral("socks5"), QStringLiteral("tarnwell"), QStringLiteral("ABCDEFGH234567"),
                  QStringLiteral("192.168.1.5"), 21080, false),
        QStringLiteral("socks5://tarnwell:ABCDEFGH234567@192.168.1.5:21080"));
    // A ":" or "@" in a stored credential cannot move where the host starts.
    EXPECT_EQ(
        lanShareUrl(QStringLiteral("http"), QStringLiteral("us:er"), QStringLiteral("p@ss/w:rd"), QStringLiteral("10.0.0.2"), 21081, false),
        QStringLiteral("http://us%3Aer:p%40ss%2Fw%3Ard@10.0.0.2:21081"));
    EXPECT_EQ(
        lanShareUrl(QStringLiteral("http"), QStringLiteral("tarnwell"), QStringLiteral("abcde"), QStringLiteral("<LAN_IP>"), 21081, true),
        QStringLiteral("http://tarnwell:") + QString(8, QChar(0x2022)) + QStringLiteral("@<LAN_IP>:21081"));
    EXPECT_EQ(lanHostOrPlaceholder(std::nullopt), QStringLiteral("<LAN_IP>"));
}

TEST(LanShareTest, GeneratedPasswordIs26CharactersOfTheBase32Alphabet)
{
    const QRegularExpression alphabet(QStringLiteral("^[ABCDEFGHIJKLMNOPQRSTUVWXYZ234567]{26}$"));
    QSet<QString> seen;
    for (int i = 0; i < 20; ++i) {
        const LanProxyCredentials credentials = LanProxyCredentials::generate();
        EXPECT_EQ(credentials.user, QStringLiteral("tarnwell"));
        EXPECT_TRUE(alphabet.match(credentials.pass).hasMatch()) << credentials.pass.toStdString();
        seen.insert(credentials.pass);
    }
    EXPECT_EQ(seen.size(), 20);
}

TEST(LanShareTest, TellsLinuxVirtualAdaptersFromPhysicalOnes)
{
    struct Case {
        const char* name;
        bool isVirtual;
    };
    const Case cases[] = {
        { "docker0", true },
        { "veth3a9f1c2", true },
        { "virbr0", true },
        { "vmnet8", true },
        { "vboxnet0", true },
        { "tun0", true },
        { "wg0", true },
        { "tap1", true },
        { "tailscale0", true },
        { "zerotier1", true },
        { "vEthernet (WSL)", true },
        { "eth0", false },
        { "enp3s0", false },
        { "wlp2s0", false },
        { "wlan0", false },
        { "eno1", false },
        { "lo", false },
        { "stun", false }, // "tun" only as a whole word
        { "wgx", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(isVirtualInterfaceName(QString::fromLatin1(c.name)), c.isVirtual) << c.name;
}

TEST(LanShareTest, PhysicalAddressWinsWhateverTheOrderAndLoopbackIsNeverOffered)
{
    const QList<NetworkInterfaceAddresses> list {
        { QStringLiteral("lo"), { QStringLiteral("127.0.0.1") } },
        { QStringLiteral("docker0"), { QStringLiteral("172.17.0.1") } },
        { QStringLiteral("enp3s0"), { QStringLiteral("169.254.10.20"), QStringLiteral("192.168.1.23") } },
        { QStringLiteral("wlp2s0"), { QStringLiteral("10.0.0.7") } },
    };
    EXPECT_EQ(pickLanAddress(list), QStringLiteral("192.168.1.23"));
    const QList<NetworkInterfaceAddresses> onlyVirtual {
        { QStringLiteral("lo"), { QStringLiteral("127.0.0.1") } },
        { QStringLiteral("vEthernet (WSL)"), { QStringLiteral("172.28.160.1") } },
        { QStringLiteral("eth0"), { QStringLiteral("169.254.10.20"), QStringLiteral("0.0.0.0"), QStringLiteral("255.255.255.255") } },
    };
    EXPECT_EQ(pickLanAddress(onlyVirtual), QStringLiteral("172.28.160.1"));
    EXPECT_EQ(pickLanAddress({ { QStringLiteral("lo"), { QStringLiteral("127.0.0.1") } } }), std::nullopt);
}

TEST(ProfileFiguresTest, TrafficTextsPickTheirUnit)
{
    struct Case {
        double gib;
        const char* text;
    };
    const Case cases[] = {
        { 0.5, "512 MB" },
        { 0, "0 B" },
        { 1, "1 GB" },
        { 1.25, "1.25 GB" },
        { 1023.96, "1024 GB" },
        { 1024, "1 TB" },
        { 2048, "2 TB" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatTrafficGiB(c.gib), QString::fromLatin1(c.text)) << c.gib;
}

TEST(ProfileFiguresTest, ExpiryIsALocalDateAndUsageIsBounded)
{
    EXPECT_EQ(profileExpiryText(0, QTimeZone::utc()), std::nullopt);
    EXPECT_EQ(profileExpiryText(1772841600, QTimeZone::utc()), QStringLiteral("2026-03-07"));
    EXPECT_EQ(profileExpiryText(1772841600 - 1, QTimeZone(3600 * -1)), QStringLiteral("2026-03-06"));
    EXPECT_EQ(trafficUsagePercent(25, 100), QStringLiteral("25%"));
    EXPECT_EQ(trafficUsagePercent(250, 100), QStringLiteral("100%"));
    EXPECT_EQ(trafficUsagePercent(5, 0), QStringLiteral("0%"));
    EXPECT_EQ(profileBalanceAmount(12.5), QStringLiteral("12.50"));
}

} // namespace
