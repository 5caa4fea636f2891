#include "app/transport/dns_message.h"
#include "app/transport/name_resolver_service.h"
#include "tests/transport/scripted_dns_responder.h"
#include "tests/transport/transport_test_support.h"

namespace {

// Three loopback DNS servers on one port (the resolver has a single DNS port): the first
// binds port 0 and the others take the port it got; on the rare collision on 127.0.0.2 or
// 127.0.0.3 all three start again.
struct DnsServers {
    DnsServers()
    {
        for (int attempt = 0; attempt < 10; ++attempt) {
            servers[0] = std::make_unique<ScriptedDnsResponder>(QStringLiteral("127.0.0.1"), 0);
            const quint16 port = servers[0]->port();
            servers[1] = std::make_unique<ScriptedDnsResponder>(QStringLiteral("127.0.0.2"), port);
            servers[2] = std::make_unique<ScriptedDnsResponder>(QStringLiteral("127.0.0.3"), port);
            if (port != 0 && servers[1]->port() == port && servers[2]->port() == port)
                return;
        }
        ADD_FAILURE() << "no port free on all three loopback addresses";
    }
    std::unique_ptr<ScriptedDnsResponder> servers[3];
};

class NameResolverServiceTest : public VirtualTimeTest {
protected:
    DnsServers dns;
    ScriptedDnsResponder& first = *dns.servers[0];
    ScriptedDnsResponder& second = *dns.servers[1];
    ScriptedDnsResponder& third = *dns.servers[2];
    const quint16 port = first.port();
    QStringList servers { QStringLiteral("127.0.0.1") };
    QList<QHostAddress> systemAnswer;
    int systemLookups = 0;
    LogCapture log;
    std::unique_ptr<NameResolverService> resolver;

    void SetUp() override
    {
        NameResolverService::Dependencies deps;
        deps.dnsServers = [this] { return servers; };
        deps.tenantId = [] { return QStringLiteral("AIRPORT_TEST"); };
        deps.systemLookup = [this](QString) -> QCoro::Task<QList<QHostAddress>> {
            ++systemLookups;
            co_return systemAnswer;
        };
        deps.dnsPort = port;
        resolver = std::make_unique<NameResolverService>(deps);
    }

    Future<QStringList> resolve(const QString& host, bool useCache = true) { return toFuture(resolver->resolve(host, useCache)); }

    // Lets the answered queries finish, then runs out the 3 s of the queries that got no
    // address (an answer without one is ignored, as a forgery would be).
    void settle(int unanswered, int lookups = 1)
    {
        ASSERT_TRUE(waitFor([&] { return clock().pendingTimers() == lookups + unanswered; })) << clock().pendingTimers();
        advance(NameResolverService::queryTimeout);
    }

    QStringList resolved(const QString& host, int unanswered = 0)
    {
        Future<QStringList> f = resolve(host);
        if (unanswered > 0)
            settle(unanswered);
        EXPECT_TRUE(waitUntilReady(f));
        return f.isReady() ? f.result() : QStringList { QStringLiteral("<not ready>") };
    }
};

TEST_F(NameResolverServiceTest, LiteralsComeBackUnchangedWithoutAQuery)
{
    EXPECT_EQ(resolved(QStringLiteral("10.0.0.1")), QStringList { QStringLiteral("10.0.0.1") });
    EXPECT_EQ(resolved(QStringLiteral("::1")), QStringList { QStringLiteral("::1") });
    EXPECT_EQ(first.queries(), 0);
}

TEST_F(NameResolverServiceTest, AskesTheServerForBothFamiliesAndCachesPerNormalisedName)
{
    first.a = { QStringLiteral("10.0.0.7") };
    first.aaaa = { QStringLiteral("2001:db8:0:0:0:0:0:1") };
    EXPECT_EQ(resolved(QStringLiteral("Api.Example.TEST.")), (QStringList { QStringLiteral("10.0.0.7"), QStringLiteral("2001:db8::1") }));
    EXPECT_EQ(first.queries(), 2);
    EXPECT_EQ(resolved(QStringLiteral("api.example.test")), (QStringList { QStringLiteral("10.0.0.7"), QStringLiteral("2001:db8::1") }));
    // A cache hit hands out a copy: the next hit still finds the addresses.
    EXPECT_EQ(resolved(QStringLiteral("api.example.test")), (QStringList { QStringLiteral("10.0.0.7"), QStringLiteral("2001:db8::1") }));
    EXPECT_EQ(first.queries(), 2);
    EXPECT_TRUE(first.questions().first().contains(QByteArray("\x03"
                                                              "api\x07"
                                                              "example\x04"
                                                              "test\x00",
        18)));

    Future<QStringList> uncached = resolve(QStringLiteral("api.example.test"), false);
    ASSERT_TRUE(waitUntilReady(uncached));
    EXPECT_EQ(first.queries(), 4);
}

TEST_F(NameResolverServiceTest, TwoServersAgreeOnTheCommonAddress)
{
    servers = { QStringLiteral(" 127.0.0.2"), QStringLiteral("127.0.0.1"), QString(), QStringLiteral("127.0.0.2") };
    first.a = { QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2") };
    second.a = { QStringLiteral("10.0.0.2"), QStringLiteral("10.0.0.3") };
    EXPECT_EQ(resolved(QStringLiteral("h.test"), 2), QStringList { QStringLiteral("10.0.0.2") });
    EXPECT_EQ(second.queries(), 2) << "a server listed twice is asked once";
}

TEST_F(NameResolverServiceTest, ForgedAnswersAreIgnored)
{
    first.a = { QStringLiteral("10.0.0.1") };
    first.spoofed = QStringLiteral("6.6.6.6");
    EXPECT_EQ(resolved(QStringLiteral("h.test"), 1), QStringList { QStringLiteral("10.0.0.1") });
}

TEST_F(NameResolverServiceTest, EmptyResultIsCachedForThreeSeconds)
{
    Future<QStringList> f = resolve(QStringLiteral("none.test"));
    ASSERT_TRUE(waitFor([&] { return first.queries() == 2; }));
    advance(std::chrono::seconds(3));
    ASSERT_TRUE(f.isReady());
    EXPECT_TRUE(f.result().isEmpty());
    EXPECT_EQ(systemLookups, 1);

    advance(std::chrono::seconds(2));
    EXPECT_TRUE(resolve(QStringLiteral("none.test")).isReady());
    EXPECT_EQ(first.queries(), 2);
    advance(std::chrono::seconds(1));
    Future<QStringList> again = resolve(QStringLiteral("none.test"));
    EXPECT_TRUE(waitFor([&] { return first.queries() == 4; }));
    advance(std::chrono::seconds(3));
    EXPECT_TRUE(again.isReady());
}

TEST_F(NameResolverServiceTest, AnAnswerIsCachedForTwoMinutes)
{
    first.a = { QStringLiteral("10.0.0.7") };
    EXPECT_EQ(resolved(QStringLiteral("c.test"), 1), QStringList { QStringLiteral("10.0.0.7") });
    EXPECT_EQ(first.queries(), 2);
    advance(std::chrono::milliseconds(119999));
    EXPECT_EQ(resolved(QStringLiteral("c.test")), QStringList { QStringLiteral("10.0.0.7") });
    EXPECT_EQ(first.queries(), 2);
    advance(std::chrono::milliseconds(1));
    Future<QStringList> again = resolve(QStringLiteral("c.test"));
    EXPECT_TRUE(waitFor([&] { return first.queries() == 4; })) << "asked again after 120 s";
    settle(1);
    EXPECT_TRUE(waitUntilReady(again));
}

TEST_F(NameResolverServiceTest, TheCacheHolds256NamesAndDropsTheOldest)
{
    servers.clear(); // the system resolver answers at once
    systemAnswer = { QHostAddress(QStringLiteral("127.0.0.5")) };
    for (int i = 0; i < 256; ++i)
        resolved(QStringLiteral("n%1.test").arg(i));
    EXPECT_EQ(systemLookups, 256);
    resolved(QStringLiteral("n0.test"));
    EXPECT_EQ(systemLookups, 256) << "256 names fit";
    resolved(QStringLiteral("n256.test"));
    resolved(QStringLiteral("n1.test"));
    EXPECT_EQ(systemLookups, 257) << "only the oldest made room";
    resolved(QStringLiteral("n0.test"));
    EXPECT_EQ(systemLookups, 258);
}

TEST(NameResolverLimitsTest, AWholeLookupIsBoundedByTenSeconds)
{
    // The DNS step (3 s per query, in parallel) and the system step (5 s) end first, so the
    // overall bound cannot be reached from outside; its value is pinned here instead.
    EXPECT_EQ(NameResolverService::lookupTimeout, std::chrono::seconds(10));
}

TEST_F(NameResolverServiceTest, FallsBackToTheSystemResolverIPv4First)
{
    servers.clear();
    systemAnswer = { QHostAddress(QStringLiteral("::1")), QHostAddress(QStringLiteral("127.0.0.5")), QHostAddress(QStringLiteral("::1")),
        QHostAddress(QStringLiteral("127.0.0.6")) };
    EXPECT_EQ(resolved(QStringLiteral("sys.test")),
        (QStringList { QStringLiteral("127.0.0.5"), QStringLiteral("127.0.0.6"), QStringLiteral("::1") }));
}

TEST_F(NameResolverServiceTest, NameTooLongForDnsIsNeverSent)
{
    systemAnswer = { QHostAddress(QStringLiteral("127.0.0.9")) };
    const QString longLabel = QString(64, QLatin1Char('a')) + QStringLiteral(".test");
    EXPECT_EQ(resolved(longLabel), QStringList { QStringLiteral("127.0.0.9") });
    EXPECT_EQ(first.queries(), 0);
}

TEST_F(NameResolverServiceTest, InvalidatedLookupDoesNotStoreItsResult)
{
    first.hold = true;
    first.aFor = [](int n) { return QStringList { n < 2 ? QStringLiteral("10.0.0.1") : QStringLiteral("10.0.0.2") }; };
    Future<QStringList> before = resolve(QStringLiteral("h.test"));
    ASSERT_TRUE(waitFor([&] { return first.queries() == 2; }));
    resolver->invalidateHost(QStringLiteral(".H.test."));
    Future<QStringList> after = resolve(QStringLiteral("h.test"));
    ASSERT_TRUE(waitFor([&] { return first.queries() == 4; })) << "the invalidated lookup is not joined";

    first.flush(true);
    settle(2, 2);
    ASSERT_TRUE(waitFor([&] { return before.isReady() && after.isReady(); }));
    EXPECT_EQ(before.result(), QStringList { QStringLiteral("10.0.0.1") });
    EXPECT_EQ(after.result(), QStringList { QStringLiteral("10.0.0.2") });
    EXPECT_EQ(resolved(QStringLiteral("h.test")), QStringList { QStringLiteral("10.0.0.2") });
    EXPECT_EQ(first.queries(), 4);
}

TEST_F(NameResolverServiceTest, ConcurrentResolvesShareOneLookup)
{
    first.a = { QStringLiteral("10.0.0.1") };
    first.hold = true;
    Future<QStringList> one = resolve(QStringLiteral("h.test"));
    Future<QStringList> two = resolve(QStringLiteral("H.TEST"));
    ASSERT_TRUE(waitFor([&] { return first.queries() == 2; }));
    first.flush();
    settle(1);
    ASSERT_TRUE(waitFor([&] { return one.isReady() && two.isReady(); }));
    EXPECT_EQ(two.result(), QStringList { QStringLiteral("10.0.0.1") });
    EXPECT_EQ(first.queries(), 2);
}

struct MajorityCase {
    const char* name;
    QList<QStringList> answers;
    QStringList expected;
    const char* logLine;
};

class MajorityTest : public ::testing::TestWithParam<MajorityCase> { };

TEST_P(MajorityTest, CombinesTheServersAnswers)
{
    LogCapture log;
    EXPECT_EQ(NameResolverService::majority(GetParam().answers, QStringLiteral("h.test")), GetParam().expected);
    if (GetParam().logLine)
        EXPECT_EQ(log.lines, QStringList { QString::fromUtf8(GetParam().logLine) });
    else
        EXPECT_TRUE(log.lines.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Answers, MajorityTest,
    ::testing::Values(MajorityCase { "none", { {}, {} }, {}, nullptr },
        MajorityCase {
            "oneNonEmpty", { {}, { QStringLiteral("a"), QStringLiteral("b") } }, { QStringLiteral("a"), QStringLiteral("b") }, nullptr },
        MajorityCase { "twoOverlap", { { QStringLiteral("a"), QStringLiteral("b") }, { QStringLiteral("b"), QStringLiteral("c") } },
            { QStringLiteral("b") }, nullptr },
        MajorityCase { "twoDisjoint", { { QStringLiteral("a") }, { QStringLiteral("c") } }, { QStringLiteral("a"), QStringLiteral("c") },
            "[NameResolver] 2-way DNS disagreement for h.test; returning union" },
        MajorityCase { "threeMajority", { { QStringLiteral("a") }, { QStringLiteral("a"), QStringLiteral("b") }, { QStringLiteral("c") } },
            { QStringLiteral("a") }, nullptr },
        MajorityCase { "threeOrderedByFirst",
            { { QStringLiteral("b"), QStringLiteral("a") }, { QStringLiteral("a"), QStringLiteral("b") },
                { QStringLiteral("c"), QStringLiteral("a") } },
            { QStringLiteral("b"), QStringLiteral("a") }, nullptr },
        MajorityCase { "threeNoMajority", { { QStringLiteral("a") }, { QStringLiteral("b") }, { QStringLiteral("c") } },
            { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") },
            "[NameResolver] No DNS majority for h.test across 3 servers; returning union" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AddressTextTest, ReadsOnlyTheStandardForms)
{
    for (const char* text : { "10.0.0.1", "255.255.255.255", "0.0.0.0", "::1", "2001:db8::5", "::ffff:198.18.0.1" })
        EXPECT_TRUE(NameResolverService::parseAddress(QString::fromLatin1(text))) << text;
    for (const char* text : { "127.1", "1", "1234", "0x7f.0.0.1", "010.0.0.1", "256.0.0.1", "1.2.3.4.5", "host.test", "", "::g" })
        EXPECT_FALSE(NameResolverService::parseAddress(QString::fromLatin1(text))) << text;
    EXPECT_EQ(NameResolverService::parseAddress(QStringLiteral("2001:DB8:0::1"))->toString(), QStringLiteral("2001:db8::1"));
}

TEST(DnsMessageTest, RefusesNamesThatDoNotFitAQuestion)
{
    EXPECT_TRUE(DnsMessage::buildQuery(QString(63, QLatin1Char('a')) + QStringLiteral(".b"), 1, 7).has_value());
    EXPECT_FALSE(DnsMessage::buildQuery(QString(64, QLatin1Char('a')) + QStringLiteral(".b"), 1, 7).has_value());
    QString name253 = QString(63, QLatin1Char('a')) + QLatin1Char('.') + QString(63, QLatin1Char('b')) + QLatin1Char('.')
        + QString(63, QLatin1Char('c')) + QLatin1Char('.') + QString(61, QLatin1Char('d'));
    ASSERT_EQ(name253.size(), 253);
    EXPECT_TRUE(DnsMessage::buildQuery(name253, 1, 7).has_value());
    EXPECT_FALSE(DnsMessage::buildQuery(name253 + QLatin1Char('e'), 1, 7).has_value());
    EXPECT_FALSE(DnsMessage::buildQuery(QStringLiteral("a..b"), 1, 7).has_value());
    EXPECT_FALSE(DnsMessage::buildQuery(QString(), 1, 7).has_value());

    const QByteArray query = *DnsMessage::buildQuery(QStringLiteral("ab.c"), 28, 0x1234);
    EXPECT_EQ(query,
        QByteArray("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x02"
                   "ab\x01"
                   "c\x00\x00\x1c\x00\x01",
            22));
}

TEST(DnsMessageTest, ReadsAddressesAndStopsAtFaults)
{
    const QByteArray query = *DnsMessage::buildQuery(QStringLiteral("h.test"), 1, 9);
    const QByteArray good
        = ScriptedDnsResponder::answer(query, { QStringLiteral("1.2.3.4"), QStringLiteral("1.2.3.4"), QStringLiteral("5.6.7.8") }, 1, 9);
    EXPECT_EQ(DnsMessage::parseAnswer(good, 9), (QStringList { QStringLiteral("1.2.3.4"), QStringLiteral("5.6.7.8") }));
    EXPECT_TRUE(DnsMessage::parseAnswer(good, 10).isEmpty());
    EXPECT_EQ(DnsMessage::parseAnswer(good.left(good.size() - 2), 9), QStringList { QStringLiteral("1.2.3.4") });
    QByteArray failed = good;
    failed[3] = static_cast<char>(failed[3] | 0x03);
    EXPECT_TRUE(DnsMessage::parseAnswer(failed, 9).isEmpty());
    EXPECT_TRUE(DnsMessage::parseAnswer(good.left(11), 9).isEmpty());
}

} // namespace
