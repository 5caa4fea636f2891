/*
 * Checks the small DNS client behind the latency probe at two levels. The message tests compare
 * built queries byte for byte and feed hand-made datagrams to the parser. The resolver tests send
 * real UDP to a scripted responder on loopback, while time-outs run on a virtual clock. Socket
 * events therefore have to be pumped in real time before virtual time is advanced, or a time-out
 * could win over an answer that has already arrived.
 */
#include "app/nodes/latency/direct_dns_resolver.h"
#include "app/nodes/latency/dns_probe_message.h"
#include "tests/support/fixtures.h"
#include "tests/transport/scripted_dns_responder.h"

#include <gtest/gtest.h>

namespace {

// Takes ints so that values above 127, such as 0xC0, can be written without a cast at each use.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// Header with id 0x1234, NOERROR, one question and `answers` answers, then "a.b" A IN.
QByteArray answerHead(int answers, int rcode = 0)
{
    // The header is 12 bytes, so the question's name starts at offset 12. The whole head is 21
    // bytes, which puts the first answer at offset 21, or 0x15. The rcode goes into the low bits
    // of the fourth byte: 3 gives 0x83.
    return bytes({ 0x12, 0x34, 0x81, 0x80 | rcode, 0, 1, 0, answers, 0, 0, 0, 0, 1, 'a', 1, 'b', 0, 0, 1, 0, 1 });
}

// Class IN with a TTL of 60. The default name is a compression pointer to offset 12, the
// question's name. Only the low byte of the data length is filled in, so data must stay under 256
// bytes.
QByteArray record(int type, QByteArray data, QByteArray name = bytes({ 0xC0, 0x0C }))
{
    return name + bytes({ 0, type, 0, 1, 0, 0, 0, 60, 0, static_cast<int>(data.size()) }) + data;
}

} // namespace

TEST(DnsProbeMessage, QueryByteForByte)
{
    // The id comes first, then 0100, which asks for recursion, and a count of one question. Each
    // label follows its length: 03 for "www", 07 for "example", and 00 ends the name.
    EXPECT_EQ(buildDnsQuery(0xBEEF, QStringLiteral("www.example.com")).toHex(),
        QByteArray("beef01000001000000000000"
                   "03777777076578616d706c6503636f6d00"
                   "00010001"));
    // Empty labels are skipped.
    EXPECT_EQ(buildDnsQuery(1, QStringLiteral(".a..b.")).toHex(),
        QByteArray("000101000001000000000000"
                   "0161016200"
                   "00010001"));
    // A DNS label holds at most 63 bytes. With 64 the whole query comes back empty; with 63 it is
    // built, at 12 + 1 + 63 + 1 + 4 = 81 bytes.
    EXPECT_TRUE(buildDnsQuery(1, QString(64, u'x') + QStringLiteral(".com")).isEmpty());
    EXPECT_EQ(buildDnsQuery(1, QString(63, u'x')).size(), 12 + 1 + 63 + 1 + 4);
}

TEST(DnsProbeMessage, AnswerTable)
{
    const QByteArray a = record(1, bytes({ 192, 0, 2, 7 }));
    // An alias whose target is the label "c" followed by a pointer to the question's name. The
    // parser has to step over it to reach an address record.
    const QByteArray cname = record(5, bytes({ 1, 'c', 0xC0, 0x0C }));
    struct Case {
        const char* name;
        QByteArray datagram;
        std::optional<QString> expected;
    };
    // The cuts are placed by offset: 11 bytes is one short of a header, and 15 ends inside the
    // question's name. The looping name sits at offset 21 and points to 0x15, itself, so a parser
    // that followed it would never finish; stepping over its two bytes reaches the next record.
    const QList<Case> cases {
        { "a record", answerHead(1) + a, QStringLiteral("192.0.2.7") },
        { "cname then a", answerHead(2) + cname + a, QStringLiteral("192.0.2.7") },
        { "aaaa only", answerHead(1) + record(28, QByteArray(16, '\1')), std::nullopt },
        { "type 1 with 16 bytes", answerHead(1) + record(1, QByteArray(16, '\1')), std::nullopt },
        { "wrong id", bytes({ 0x12, 0x35 }) + answerHead(1).mid(2) + a, std::nullopt },
        { "nxdomain", answerHead(1, 3) + a, std::nullopt },
        { "no answers", answerHead(0) + a, std::nullopt },
        { "short header", answerHead(1).left(11), std::nullopt },
        { "truncated question", answerHead(1).left(15), std::nullopt },
        { "truncated record data", (answerHead(1) + a).chopped(1), std::nullopt },
        { "record header cut", answerHead(1) + a.left(8), std::nullopt },
        { "data length past end", answerHead(1) + bytes({ 0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0xFF, 0xFF, 1, 2, 3, 4 }), std::nullopt },
        { "pointer loop in answer name", answerHead(2) + record(5, bytes({ 0 }), bytes({ 0xC0, 0x15 })) + a, QStringLiteral("192.0.2.7") },
        { "label runs past end", answerHead(1) + bytes({ 0x3F, 'x' }), std::nullopt },
        { "answer count larger than records", answerHead(9) + cname, std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseDnsAnswer(c.datagram, 0x1234), c.expected) << c.name;
}

TEST(DnsProbeMessage, SkipNameAndAddressFilters)
{
    // The result is the offset just past the name. A pointer takes two bytes and ends the name, so
    // the second case gives 4 without following it. Names that run out of bytes give -1.
    EXPECT_EQ(skipDnsName(bytes({ 1, 'a', 0 }), 0), 3);
    EXPECT_EQ(skipDnsName(bytes({ 1, 'a', 0xC0, 0 }), 0), 4);
    EXPECT_EQ(skipDnsName(bytes({ 1, 'a', 0xC0 }), 0), -1);
    EXPECT_EQ(skipDnsName(bytes({ 5, 'a' }), 0), -1);
    EXPECT_EQ(skipDnsName(QByteArray(), 0), -1);

    EXPECT_TRUE(isFakeIp(QStringLiteral("198.18.0.1")));
    EXPECT_TRUE(isFakeIp(QStringLiteral("198.19.255.255")));
    EXPECT_FALSE(isFakeIp(QStringLiteral("198.20.0.1")));
    // The IPv6 address and the fake one are passed over, which leaves the third entry.
    EXPECT_EQ(firstUsableIPv4({ QStringLiteral("2001:db8::1"), QStringLiteral("198.18.0.9"), QStringLiteral("203.0.113.5") }),
        QStringLiteral("203.0.113.5"));
    EXPECT_EQ(firstUsableIPv4({ QStringLiteral("198.18.0.9"), QStringLiteral("nope") }), std::nullopt);
}

// Combines a real loopback socket with virtual time, so waits of seconds cost nothing while
// answers still need the event loop.
class DirectDnsResolverTest : public VirtualTimeTest {
protected:
    ScriptedDnsResponder responder { QStringLiteral("127.0.0.1"), 0 };

    // One port serves both pairs. A test that needs a second server must therefore bind it to the
    // same port on another address. The responder's port is chosen by the system and read here.
    DirectDnsResolver resolverFor(QStringList first, QStringList second = {})
    {
        DirectDnsServers servers;
        servers.firstPair = std::move(first);
        servers.secondPair = std::move(second);
        servers.port = responder.port();
        return DirectDnsResolver(servers, clock());
    }

    // Delivers socket events for a while in real time without moving virtual time.
    void pumpEvents(int ms = 200)
    {
        // Uses a real-time deadline on purpose: virtual time must not move, or pumping could
        // itself trigger the resolver's time-out.
        QDeadlineTimer until(ms);
        while (!until.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
};

TEST_F(DirectDnsResolverTest, AnswersFromTheServer)
{
    responder.a = { QStringLiteral("192.0.2.44") };
    const DirectDnsResolver resolver = resolverFor({ QStringLiteral("127.0.0.1") });
    Future<std::optional<QString>> address = resolver.directResolve(QStringLiteral("probe.example"));
    ASSERT_TRUE(waitUntilReady(address));
    EXPECT_EQ(address.result(), QStringLiteral("192.0.2.44"));
    ASSERT_EQ(responder.questions().size(), 1);
    // The first two bytes are the query id, which is not fixed here, so they are dropped before
    // comparing.
    EXPECT_EQ(responder.questions()[0].mid(2).toHex(),
        QByteArray("01000001000000000000"
                   "0570726f6265076578616d706c6500"
                   "00010001"));
}

TEST_F(DirectDnsResolverTest, ForgedAnswersAreIgnoredUntilTheTimeOut)
{
    responder.spoofed = QStringLiteral("6.6.6.6"); // from another port, and with another id
    responder.a = {}; // the genuine answer carries no address
    const DirectDnsResolver resolver = resolverFor({ QStringLiteral("127.0.0.1") });
    Future<std::optional<QString>> address = resolver.queryDnsServer(QStringLiteral("probe.example"), QStringLiteral("127.0.0.1"));
    pumpEvents();
    // By now the forged and the genuine replies have had time to arrive. Neither may complete the
    // query: the forgeries do not match, and the genuine one has no address.
    EXPECT_FALSE(address.isReady());
    // Stops one millisecond short of the 1800 ms limit, so the next step pins the exact moment of
    // giving up.
    advance(Duration(1799));
    EXPECT_FALSE(address.isReady());
    advance(Duration(1));
    ASSERT_TRUE(address.isReady());
    EXPECT_EQ(address.result(), std::nullopt);
}

TEST_F(DirectDnsResolverTest, FirstPairEmptyFallsToTheSecond)
{
    // Binds to the first responder's port on another loopback address, since the resolver uses a
    // single port for all servers.
    ScriptedDnsResponder second(QStringLiteral("127.0.0.2"), responder.port());
    second.a = { QStringLiteral("192.0.2.99") };
    responder.a = {};
    const DirectDnsResolver resolver = resolverFor({ QStringLiteral("127.0.0.1") }, { QStringLiteral("127.0.0.2") });
    Future<std::optional<QString>> address = resolver.directResolve(QStringLiteral("probe.example"));
    pumpEvents();
    advance(Duration(1800)); // the first pair gives up
    ASSERT_TRUE(waitUntilReady(address));
    EXPECT_EQ(address.result(), QStringLiteral("192.0.2.99"));
    EXPECT_EQ(second.queries(), 1);
}

TEST_F(DirectDnsResolverTest, UnusableInputsGiveNoneWithoutTraffic)
{
    const DirectDnsResolver resolver = resolverFor({ QStringLiteral("127.0.0.1") });
    // An empty host, and a label of 64 characters for which no query can be built.
    for (const QString& host : { QString(), QString(64, u'x') + QStringLiteral(".example") }) {
        Future<std::optional<QString>> address = resolver.directResolve(host);
        pumpEvents(50);
        // Longer than two waits of 1800 ms, so the result would be ready even if both pairs had
        // been tried; the query count below shows that neither was.
        advance(Duration(4000));
        ASSERT_TRUE(address.isReady());
        EXPECT_EQ(address.result(), std::nullopt);
    }
    EXPECT_EQ(responder.queries(), 0);
    // Reads the result without waiting, so a server that is not an IP address must be refused at
    // once.
    EXPECT_EQ(resolverFor({}).queryDnsServer(QStringLiteral("a"), QStringLiteral("not-an-ip")).result(), std::nullopt);
}
