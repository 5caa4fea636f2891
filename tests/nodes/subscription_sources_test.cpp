#include "app/log/secure_logger.h"
#include "app/nodes/subscription_access_exception.h"
#include "app/nodes/subscription_sources.h"
#include "tests/nodes/node_test_util.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

namespace {

TEST(SubscriptionSources, Classification)
{
    EXPECT_EQ(classifySubscriptionSource(QStringLiteral("tarn-v2-raw://abc")), QStringLiteral("raw"));
    EXPECT_EQ(classifySubscriptionSource(QStringLiteral("TARN-V2-RAW://abc")), QStringLiteral("url"));
    EXPECT_EQ(classifySubscriptionSource(QStringLiteral("VMESS://abc")), QStringLiteral("protocol"));
    EXPECT_TRUE(isShareLink(QStringLiteral("Hy2://x")));
    EXPECT_FALSE(isShareLink(QStringLiteral(" vless://x")));
    EXPECT_EQ(classifySubscriptionSource(QStringLiteral("https://s.example/sub?token=abc")), QStringLiteral("token"));
    EXPECT_EQ(classifySubscriptionSource(QStringLiteral("https://s.example/sub")), QStringLiteral("url"));
    EXPECT_EQ(subscriptionFormatParam(QStringLiteral("https://s.example/?format=Clash")), QStringLiteral("clash"));
    EXPECT_EQ(subscriptionFormatParam(QStringLiteral("https://s.example/?format=")), QStringLiteral("auto"));
    EXPECT_EQ(QString::fromLatin1(subscriptionUserAgent), QStringLiteral("ClashForWindows/0.20.39"));
    EXPECT_EQ(clientFormatOf(QStringLiteral("ClashForWindows/0.20.39")), QStringLiteral("clash"));
    EXPECT_EQ(clientFormatOf(QStringLiteral("sing-box 1.8")), QStringLiteral("singbox"));
    EXPECT_EQ(clientFormatOf(QStringLiteral("v2rayN/6")), QStringLiteral("v2rayn"));
    EXPECT_EQ(clientFormatOf(QStringLiteral("curl")), QStringLiteral("default"));
}

TEST(SubscriptionSources, CanonicalUrlAndCacheKey)
{
    const QString a = QStringLiteral("https://s.example:443/api/sub?b=2&_t=111&a=x y");
    const QString b = QStringLiteral("https://s.example/api/sub?a=x%20y&b=2&_t=999&nonce=5#frag");
    EXPECT_EQ(buildSubscriptionUrl(a, QStringLiteral("url")), QStringLiteral("https://s.example/api/sub?a=x+y&b=2"));
    EXPECT_EQ(buildSubscriptionUrl(a, QStringLiteral("url")), buildSubscriptionUrl(b, QStringLiteral("url")));
    EXPECT_EQ(buildSubscriptionUrl(QStringLiteral("http://u:p@s.example:8080/p?z=%E4%B8%AD"), QStringLiteral("url")),
        QStringLiteral("http://s.example:8080/p?z=%E4%B8%AD"));
    EXPECT_EQ(buildSubscriptionUrl(QStringLiteral("https://s/?token=T1"), QStringLiteral("token")), QStringLiteral("T1"));
    // "+" in a query is a space, whether written so or as %20; a written plus is %2B.
    EXPECT_EQ(buildSubscriptionUrl(QStringLiteral("https://s.example/p?a=x+y&b=1%2B2"), QStringLiteral("url")),
        QStringLiteral("https://s.example/p?a=x+y&b=1%2B2"));
    EXPECT_EQ(buildSubscriptionUrl(QStringLiteral("https://s/?token=a+b&token=T2"), QStringLiteral("token")), QStringLiteral("T2"));

    const auto keyA = SubscriptionCacheKey::forSource(a, QStringLiteral(" AIRPORT_1 "));
    EXPECT_EQ(keyA, SubscriptionCacheKey::forSource(b, QStringLiteral("AIRPORT_1")));
    EXPECT_FALSE(keyA == SubscriptionCacheKey::forSource(a, QStringLiteral("AIRPORT_2")));
    EXPECT_EQ(keyA.identity().size(), 64);
    EXPECT_EQ(keyA.shortForm(), keyA.identity().left(24));
    const QString material = QStringLiteral("AIRPORT_1|url|")
        + QString::fromLatin1(QCryptographicHash::hash("https://s.example/api/sub?a=x+y&b=2", QCryptographicHash::Sha256).toHex().left(32))
        + QStringLiteral("|auto|clash");
    EXPECT_EQ(keyA.identity(), QString::fromLatin1(QCryptographicHash::hash(material.toUtf8(), QCryptographicHash::Sha256).toHex()));
}

TEST(SubscriptionSources, MaskToken)
{
    EXPECT_EQ(maskToken(QStringLiteral("https://s.example/sub?token=secret&x=1")), QStringLiteral("https://s.example/sub?token=***&x=1"));
    EXPECT_EQ(maskToken(QStringLiteral("https://s.example/link/CODE123/clash")), QStringLiteral("https://s.example/link/***/clash"));
    EXPECT_EQ(maskToken(QStringLiteral("https://s.example/plain/path")), QStringLiteral("https://s.example/plain/path"));
    EXPECT_EQ(maskToken(QStringLiteral("https://s.example/link")), QStringLiteral("https://s.example/link"));
}

// What the service sends in place of a URL is the subscription itself, with every node's key.
TEST(SubscriptionSources, MaskTokenNeverWritesOutRawContent)
{
    const QString link = QStringLiteral("ss://YWVzLTI1Ni1nY206c2VjcmV0@203.0.113.7:8388#Tokyo");
    EXPECT_EQ(maskToken(link), QStringLiteral("(subscription content, 52 characters)"));
    const QString lines = QStringLiteral("trojan://secret@203.0.113.8:443#A\nss://YWVz@203.0.113.9:8388#B");
    EXPECT_EQ(maskToken(lines), QStringLiteral("(subscription content, 62 characters)"));
    EXPECT_EQ(maskToken(QStringLiteral("https://s.example/sub?token=a b")), QStringLiteral("(subscription content, 31 characters)"));
    const QString document = QString(3 << 20, QLatin1Char('A'));
    EXPECT_EQ(maskToken(QStringLiteral("https://s.example/") + document), QStringLiteral("(subscription content, 3145746 characters)"));
}

TEST(SubscriptionContent, FilterDropsUnsupportedAndNotices)
{
    const QString yaml = QString::fromUtf8("proxies:\n"
                                           "  - {name: '剩余流量：10GB', type: ss, server: a, port: 1, password: p}\n"
                                           "  - {name: 'Next EXPIRE 2026', type: ss, server: a, port: 1, password: p}\n"
                                           "  - {name: Socks, type: socks5, server: a, port: 1}\n"
                                           "  - {name: Good, type: ss, server: a, port: 1, password: p}\n");
    QStringList logged;
    const auto nodes = parseSubscriptionContent(yaml, [&](const QString& l) { logged << l; });
    ASSERT_EQ(nodes.size(), 1);
    EXPECT_EQ(nodes[0].name(), QStringLiteral("Good"));
    EXPECT_EQ(logged, QStringList { QStringLiteral("[Sub] dropping node \"Socks\": unsupported protocol \"socks5\"") });

    QStringList printed;
    SecureLogger::setConsolePrintHook([&](const QString& t) { printed << t; });
    EXPECT_EQ(parseContentForWorker(yaml).size(), 1);
    SecureLogger::setConsolePrintHook({});
    EXPECT_TRUE(printed.contains(QStringLiteral("[Sub] dropping node \"Socks\": unsupported protocol \"socks5\"")));
}

TEST(SubscriptionContent, ChoosesTheReader)
{
    EXPECT_TRUE(parseContentForWorker(QStringLiteral("  \n ")).isEmpty());
    // "port:" without a proxies list falls back to share links, which find none.
    EXPECT_TRUE(parseContentForWorker(QStringLiteral("mixed-port: 7890\nport: 7891\n")).isEmpty());
    // Two YAML documents give no Clash nodes; the share-link reader runs next.
    const auto links = parseContentForWorker(QStringLiteral("# port: 1\nvless://id@a.example\n---\ntrojan://pw@b.example\n"));
    ASSERT_EQ(links.size(), 2);
    EXPECT_EQ(links[1].protocol(), QStringLiteral("trojan"));
    const QString body = QString::fromStdString(
        base64Of("vless://id@a.example#Node\nss://aes-128-gcm:p@b.example:1#%E5%89%A9%E4%BD%99%E6%B5%81%E9%87%8F\n"));
    const auto decoded = parseContentForWorker(body);
    ASSERT_EQ(decoded.size(), 1);
    EXPECT_EQ(decoded[0].name(), QStringLiteral("Node"));
}

TEST(SubscriptionAccess, ProblemsInReply)
{
    EXPECT_EQ(subscriptionAccessProblem(J(R"({"subscription_expired":"yes"})")), SubscriptionAccessReason::expired);
    EXPECT_EQ(subscriptionAccessProblem(J(R"({"quota_exceeded":1})")), SubscriptionAccessReason::quotaExceeded);
    const std::string links = base64Of("vless://x@subscription-expired@127.0.0.1:9#expired\n");
    EXPECT_EQ(subscriptionAccessProblem(Json::object({ { "subscription_expired", false }, { "quota_exceeded", "no" }, { "raw", links } })),
        SubscriptionAccessReason::expired);
    EXPECT_EQ(
        subscriptionAccessProblem(J(R"({"raw":"not base64 traffic-exceeded@127.0.0.1:9"})")), SubscriptionAccessReason::quotaExceeded);
    EXPECT_EQ(subscriptionAccessProblem(J(R"({"raw":"vless://a@b"})")), std::nullopt);
    EXPECT_EQ(
        SubscriptionAccessException(SubscriptionAccessReason::quotaExceeded).message(), QStringLiteral("subscription_quota_exceeded"));
    EXPECT_EQ(SubscriptionAccessException(SubscriptionAccessReason::expired).code(), QStringLiteral("subscription_expired"));
    const Json two = J("2"), zero = J("0.0"), yes = J(R"("YES")"), list = J("[1]");
    EXPECT_TRUE(parseLooseBool(&two));
    EXPECT_FALSE(parseLooseBool(&zero));
    EXPECT_TRUE(parseLooseBool(&yes));
    EXPECT_FALSE(parseLooseBool(&list));
}

} // namespace
