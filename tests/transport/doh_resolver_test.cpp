#include "app/runtime/json.h"
#include "app/transport/doh_resolver.h"
#include "tests/transport/scripted_http_server.h"
#include "tests/transport/transport_test_support.h"

#include <QUrlQuery>

namespace {

QByteArray dohJson(const QString& name, int type, const QList<Json>& answers, const Json& extra = Json::object())
{
    Json doc = { { "Status", 0 }, { "TC", false }, { "Question", Json::array({ { { "name", name.toStdString() }, { "type", type } } }) } };
    Json list = Json::array();
    for (const Json& a : answers)
        list.push_back(a);
    doc["Answer"] = list;
    for (auto it = extra.begin(); it != extra.end(); ++it)
        doc[it.key()] = it.value();
    return QByteArray::fromStdString(doc.dump());
}

Json record(const std::string& name, int type, const std::string& data, Json ttl = 60)
{
    return Json { { "name", name }, { "type", type }, { "TTL", ttl }, { "data", data } };
}

class DohResolverTest : public VirtualTimeTest {
protected:
    ScriptedHttpServer server { fixturePath(QStringLiteral("localhost.pem")), fixturePath(QStringLiteral("localhost.key")) };
    QMap<QString, QStringList> direct;
    int bootstrapCalls = 0;
    std::optional<Completer<void>> bootstrapGate;
    QStringList invalidated;
    // Per record type: the JSON body the loopback resolver answers with.
    QMap<int, QByteArray> replies;
    std::unique_ptr<DohResolver> resolver;

    void SetUp() override
    {
        server.setHandler([this](QTcpSocket* socket, const ReceivedRequest& request) {
            const QUrlQuery query(QUrl(QString::fromLatin1(request.target)));
            const int type = query.queryItemValue(QStringLiteral("type")).toInt();
            socket->write(ScriptedHttpServer::reply(
                replies.contains(type) ? 200 : 404, replies.value(type), { "Content-Type: application/dns-json" }));
        });
        DohResolver::Dependencies deps;
        deps.bootstrapResolve = [this](QString host) -> QCoro::Task<QStringList> {
            ++bootstrapCalls;
            if (bootstrapGate)
                co_await bootstrapGate->future();
            co_return direct.value(host);
        };
        deps.invalidate = [this](const QString& host) { invalidated.append(host); };
        deps.endpoint = QStringLiteral("https://127.0.0.1:%1/dns-query").arg(server.port());
        deps.tls = [] { return testTlsConfiguration(); };
        resolver = std::make_unique<DohResolver>(deps);
    }

    QStringList lookup(const QString& host)
    {
        Future<QStringList> f = toFuture(resolver->lookup(host));
        EXPECT_TRUE(waitUntilReady(f));
        return f.isReady() ? f.result() : QStringList { QStringLiteral("<not ready>") };
    }
};

TEST_F(DohResolverTest, DirectAnswerIsCachedForSixtySecondsWithoutHttps)
{
    direct[QStringLiteral("api.test")] = { QStringLiteral("10.0.0.1"), QStringLiteral("198.18.0.5"), QStringLiteral("10.0.0.1") };
    EXPECT_EQ(lookup(QStringLiteral("api.test")), QStringList { QStringLiteral("10.0.0.1") });
    advance(std::chrono::seconds(59));
    EXPECT_EQ(lookup(QStringLiteral("api.test")), QStringList { QStringLiteral("10.0.0.1") });
    EXPECT_EQ(bootstrapCalls, 1);
    advance(std::chrono::seconds(1));
    lookup(QStringLiteral("api.test"));
    EXPECT_EQ(bootstrapCalls, 2);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(DohResolverTest, TheCacheHoldsSixtyFourNamesAndDropsTheOneExpiringFirst)
{
    for (int i = 0; i <= 64; ++i)
        direct[QStringLiteral("h%1.test").arg(i)] = { QStringLiteral("10.0.1.%1").arg(i) };
    for (int i = 0; i < 64; ++i) {
        lookup(QStringLiteral("h%1.test").arg(i));
        advance(std::chrono::milliseconds(1)); // each one expires a little later than the last
    }
    EXPECT_EQ(bootstrapCalls, 64);
    EXPECT_EQ(lookup(QStringLiteral("h0.test")), QStringList { QStringLiteral("10.0.1.0") });
    EXPECT_EQ(bootstrapCalls, 64) << "64 names fit";
    lookup(QStringLiteral("h64.test"));
    EXPECT_EQ(bootstrapCalls, 65);
    lookup(QStringLiteral("h1.test"));
    EXPECT_EQ(bootstrapCalls, 65) << "only the earliest-expiring name made room";
    lookup(QStringLiteral("h0.test"));
    EXPECT_EQ(bootstrapCalls, 66);
}

TEST_F(DohResolverTest, DohAnswerIsCachedForItsShortestLifetime)
{
    replies[1] = dohJson(QStringLiteral("api.test."), 1, { record("api.test.", 1, "10.0.0.2", 20) });
    replies[28] = dohJson(QStringLiteral("api.test"), 28, { record("api.test", 28, "2001:db8::2", 120) });
    EXPECT_EQ(lookup(QStringLiteral("api.test")), (QStringList { QStringLiteral("10.0.0.2"), QStringLiteral("2001:db8::2") }));
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests().first().header("Accept"), "application/dns-json");
    EXPECT_TRUE(server.requests().first().target.startsWith("/dns-query?name=api.test&type="));

    advance(std::chrono::seconds(19));
    lookup(QStringLiteral("api.test"));
    EXPECT_EQ(server.requests().size(), 2);
    advance(std::chrono::seconds(1));
    lookup(QStringLiteral("api.test"));
    EXPECT_EQ(server.requests().size(), 4);
}

TEST_F(DohResolverTest, FakeRangeAnswerIsEmptyAndCachedForThirtySeconds)
{
    replies[1] = dohJson(QStringLiteral("api.test"), 1, { record("api.test", 1, "198.18.0.7") });
    EXPECT_TRUE(lookup(QStringLiteral("api.test")).isEmpty());
    advance(std::chrono::seconds(29));
    lookup(QStringLiteral("api.test"));
    EXPECT_EQ(bootstrapCalls, 1);
    advance(std::chrono::seconds(1));
    lookup(QStringLiteral("api.test"));
    EXPECT_EQ(bootstrapCalls, 2);
}

TEST_F(DohResolverTest, OversizedOrFailedRepliesGiveNothing)
{
    replies[1] = dohJson(QStringLiteral("api.test"), 1, { record("api.test", 1, "10.0.0.2") }, Json { { "pad", std::string(40000, 'x') } });
    EXPECT_TRUE(lookup(QStringLiteral("api.test")).isEmpty());
    EXPECT_EQ(server.requests().size(), 2) << "the AAAA query got a 404";
}

TEST_F(DohResolverTest, ForgetDuringALookupKeepsItsResultOutOfTheCache)
{
    direct[QStringLiteral("api.test")] = { QStringLiteral("10.0.0.1") };
    bootstrapGate.emplace();
    Future<QStringList> running = toFuture(resolver->lookup(QStringLiteral("api.test")));
    resolver->forgetHost(QStringLiteral("API.test."));
    EXPECT_EQ(invalidated, QStringList { QStringLiteral("api.test") });
    bootstrapGate->complete();
    bootstrapGate.reset();
    ASSERT_TRUE(running.isReady());
    EXPECT_EQ(running.result(), QStringList { QStringLiteral("10.0.0.1") });
    lookup(QStringLiteral("api.test"));
    EXPECT_EQ(bootstrapCalls, 2);
}

TEST_F(DohResolverTest, SeventeenthConcurrentLookupGetsNothingAtOnce)
{
    bootstrapGate.emplace();
    QList<Future<QStringList>> running;
    for (int i = 0; i < 16; ++i) {
        direct[QStringLiteral("h%1.test").arg(i)] = { QStringLiteral("10.0.1.%1").arg(i) };
        running.append(toFuture(resolver->lookup(QStringLiteral("h%1.test").arg(i))));
    }
    direct[QStringLiteral("late.test")] = { QStringLiteral("10.0.2.1") };
    Future<QStringList> late = toFuture(resolver->lookup(QStringLiteral("late.test")));
    ASSERT_TRUE(late.isReady());
    EXPECT_TRUE(late.result().isEmpty());
    Future<QStringList> joined = toFuture(resolver->lookup(QStringLiteral("h3.test")));
    EXPECT_FALSE(joined.isReady()) << "a host already being looked up is joined";
    bootstrapGate->complete();
    ASSERT_TRUE(joined.isReady());
    EXPECT_EQ(joined.result(), QStringList { QStringLiteral("10.0.1.3") });
    EXPECT_EQ(bootstrapCalls, 16);
}

TEST_F(DohResolverTest, TimeLimitedLookup)
{
    EXPECT_TRUE(awaitTask(dohLookup(*resolver, QStringLiteral("api.test"), Duration(0))).isEmpty());
    EXPECT_EQ(bootstrapCalls, 0);
    direct[QStringLiteral("api.test")] = { QStringLiteral("10.0.0.1") };
    EXPECT_EQ(
        awaitTask(dohLookup(*resolver, QStringLiteral(".Api.Test."), std::chrono::seconds(1))), QStringList { QStringLiteral("10.0.0.1") });
}

struct ParseCase {
    const char* name;
    QByteArray body;
    int type;
    QStringList addresses;
    int lifetime;
};

class DohReplyTest : public ::testing::TestWithParam<ParseCase> { };

TEST_P(DohReplyTest, ReadsOnlyConsistentReplies)
{
    const DohResolver::Answer answer = DohResolver::parseReply(GetParam().body, QStringLiteral("host.test"), GetParam().type);
    EXPECT_EQ(answer.addresses, GetParam().addresses);
    EXPECT_EQ(answer.lifetimeSeconds, GetParam().lifetime);
}

INSTANTIATE_TEST_SUITE_P(Replies, DohReplyTest,
    ::testing::Values(ParseCase { "cnameChain",
                          dohJson(QStringLiteral("host.test"), 1,
                              { record("host.test", 5, "a.test.", 50), record("a.test", 5, "b.test", 40),
                                  record("b.test", 1, "10.0.0.9", 30), record("other.test", 1, "10.6.6.6", 10) }),
                          1, { QStringLiteral("10.0.0.9") }, 30 },
        ParseCase { "cnameOutOfOrder",
            dohJson(QStringLiteral("host.test"), 1,
                { record("b.test", 1, "10.0.0.9"), record("a.test", 5, "b.test"), record("host.test", 5, "a.test") }),
            1, { QStringLiteral("10.0.0.9") }, 60 },
        ParseCase { "truncated", dohJson(QStringLiteral("host.test"), 1, { record("host.test", 1, "10.0.0.1") }, Json { { "TC", true } }),
            1, {}, 0 },
        ParseCase { "otherQuestion", dohJson(QStringLiteral("evil.test"), 1, { record("host.test", 1, "10.0.0.1") }), 1, {}, 0 },
        ParseCase { "otherType", dohJson(QStringLiteral("host.test"), 28, { record("host.test", 1, "10.0.0.1") }), 1, {}, 0 },
        ParseCase { "badStatus", dohJson(QStringLiteral("host.test"), 1, { record("host.test", 1, "10.0.0.1") }, Json { { "Status", 2 } }),
            1, {}, 0 },
        ParseCase { "familyMismatch",
            dohJson(QStringLiteral("host.test"), 28,
                { record("host.test", 28, "10.0.0.1"), record("host.test", 28, "::ffff:198.18.1.1"),
                    record("host.test", 28, "2001:DB8::5", "x") }),
            28, { QStringLiteral("2001:db8::5") }, 0 },
        ParseCase { "ttlClamped",
            dohJson(QStringLiteral("host.test"), 1, { record("host.test", 1, "10.0.0.1", 9000), record("host.test", 1, "not an ip", 1) }),
            1, { QStringLiteral("10.0.0.1") }, 300 },
        ParseCase { "notJson", "{", 1, {}, 0 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DohAddressListTest, NormalisesDeduplicatesAndCaps)
{
    EXPECT_EQ(DohResolver::normalizeAddressList({ QStringLiteral("10.0.0.1"), QStringLiteral("junk"), QStringLiteral("127.1"),
                  QStringLiteral("010.0.0.1"), QStringLiteral("10.0.0.1"), QStringLiteral("2001:DB8:0::1"), QStringLiteral("2001:db8::1"),
                  QStringLiteral("198.19.255.255"), QStringLiteral("198.20.0.1"), QStringLiteral("::ffff:198.18.0.1") }),
        (QStringList { QStringLiteral("10.0.0.1"), QStringLiteral("2001:db8::1"), QStringLiteral("198.20.0.1") }));
    QStringList many;
    for (int i = 0; i < 12; ++i)
        many << QStringLiteral("10.0.0.%1").arg(i);
    EXPECT_EQ(DohResolver::normalizeAddressList(many), many.mid(0, 8));
}

} // namespace
