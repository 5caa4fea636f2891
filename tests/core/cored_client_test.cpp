// The local traffic client against devcore's real daemon (HTTP, WebSocket, HMAC) and a
// scripted loopback server, in virtual time; and the per-tag rates built on it.

#include "tests/core/core_test_support.h"
#include "tests/support/app_log_capture.h"

#include "app/core/cored_client.h"
#include "app/core/cored_traffic_rate.h"
#include "app/core/cored_traffic_stream.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/runtime/app_error.h"

#include <gtest/gtest.h>

#include <QMessageAuthenticationCode>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

bool waitFor(const std::function<bool()>& done)
{
    return processEventsUntil(done);
}

// Answers each HTTP request with the next scripted status and body (a status of 0: never answers).
class ScriptedDaemon : public QObject {
public:
    QList<std::pair<int, QByteArray>> answers;
    int requests = 0;

    ScriptedDaemon()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, this, [this, s] {
                    if (!s->readAll().contains("\r\n\r\n"))
                        return;
                    ++requests;
                    const auto [status, body] = answers.isEmpty() ? std::make_pair(200, QByteArray("{}")) : answers.takeFirst();
                    if (status == 0)
                        return;
                    s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: text/plain\r\nContent-Length: "
                        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    s->disconnectFromHost();
                });
            }
        });
    }
    int port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

class CoredClientTest : public VirtualTimeTest {
protected:
    CoredClientTest() { clock().setWallTime(QDateTime::currentDateTimeUtc()); } // the daemon checks freshness against its own clock
    ~CoredClientTest() override { qunsetenv("TARNWELL_CORED_HMAC_SECRET"); }

    void load()
    {
        bindings = core.loaded();
        ASSERT_TRUE(bindings);
    }
    std::unique_ptr<CoredClient> client()
    {
        return std::make_unique<CoredClient>([this]() -> KilnFfiBindings& { return *bindings; });
    }

    CoreInstall core;
    AppLogCapture log;
    std::unique_ptr<KilnFfiBindings> bindings;
};

TEST_F(CoredClientTest, UnsignedWithoutAKeyAndSignedWithOne)
{
    load();
    qputenv("TARNWELL_CORED_HMAC_SECRET", "");
    EXPECT_TRUE(client()->authHeaders(QStringLiteral("/api/v1/traffic")).isEmpty());
    qunsetenv("TARNWELL_CORED_HMAC_SECRET");
    auto unsignedClient = client();
    EXPECT_TRUE(unsignedClient->authHeaders(QStringLiteral("/api/v1/traffic/ws")).isEmpty());

    qputenv("TARNWELL_CORED_HMAC_SECRET", "k3y");
    auto c = client();
    const QMap<QString, QString> headers = c->authHeaders(QStringLiteral("/api/v1/traffic"));
    const QString timestamp = QString::number(clock().wallNowMs() / 1000);
    EXPECT_EQ(headers.value(QStringLiteral("X-Cored-Timestamp")), timestamp);
    const QByteArray expected = QMessageAuthenticationCode::hash(
        (QStringLiteral("v1\nGET\n/api/v1/traffic\n") + timestamp).toUtf8(), QByteArrayLiteral("k3y"), QCryptographicHash::Sha256)
                                    .toHex();
    EXPECT_EQ(headers.value(QStringLiteral("X-Cored-Auth")), QString::fromLatin1(expected));

    // The daemon, started with the same key, takes the signed poll.
    Future<std::optional<CoredFailure>> started = c->start();
    ASSERT_TRUE(started.isReady());
    ASSERT_FALSE(started.result().has_value()) << started.result()->toString().toStdString();
    EXPECT_GT(c->listeningPort(), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("[CoredClient] started, listening on 127.0.0.1:")));
    Future<TrafficSnapshot> poll = c->fetchSnapshot();
    ASSERT_TRUE(waitUntilReady(poll));
    ASSERT_FALSE(poll.hasError()) << describeException(poll.error()).toStdString();
    EXPECT_GT(poll.result().snapshotAtUnix, 0);

    // An unsigned client is turned away.
    auto other = client();
    qunsetenv("TARNWELL_CORED_HMAC_SECRET");
    auto stranger = client();
    ASSERT_FALSE(stranger->start().result().has_value());
    EXPECT_TRUE(log.contains(QStringLiteral("[CoredClient] picked up existing daemon on 127.0.0.1:")));
    Future<TrafficSnapshot> refused = stranger->fetchSnapshot();
    ASSERT_TRUE(waitUntilReady(refused));
    try {
        refused.result();
        ADD_FAILURE() << "an unsigned poll was answered";
    } catch (const CoredFailure& e) {
        EXPECT_EQ(e.kind(), CoredFailure::Kind::httpError);
        EXPECT_EQ(e.status(), 401);
    }
    c->stop();
    EXPECT_EQ(bindings->coredListeningPort(), -1);
}

TEST_F(CoredClientTest, WebSocketFailuresBackOffThenFallBackToPollingUntilFivePollsFail)
{
    load();
    qputenv("TARNWELL_CORED_HMAC_SECRET", "daemon-only-key");
    ASSERT_GT(bindings->coredStart(), 0); // the daemon requires the key ...
    qunsetenv("TARNWELL_CORED_HMAC_SECRET");
    auto c = client(); // ... which this client does not have
    CoredTrafficStream* stream = c->trafficStream(c.get());
    int snapshots = 0, ended = 0;
    QStringList errors;
    stream->listen(
        [&](const TrafficSnapshot&) { ++snapshots; }, [&](std::exception_ptr e) { errors << describeException(e); }, [&] { ++ended; });
    auto attaches = [this] { return log.count(QStringLiteral("[CoredClient] ws attached")); };
    ASSERT_TRUE(waitFor([&] { return stream->webSocketAttempts() == 1; }));
    EXPECT_EQ(attaches(), 1);
    const qint64 waits[] = { 1000, 2000, 4000, 8000, 16000 };
    for (int i = 0; i < 5; ++i) {
        advance(Duration(waits[i] - 1));
        EXPECT_EQ(attaches(), i + 1) << "too early for reconnect " << i + 1;
        advance(Duration(1));
        EXPECT_EQ(attaches(), i + 2) << "reconnect " << i + 1;
        ASSERT_TRUE(waitFor([&] { return stream->webSocketAttempts() == i + 2; })) << log.dump().toStdString();
    }
    EXPECT_TRUE(stream->polling());
    EXPECT_TRUE(
        log.contains(QStringLiteral("[CoredClient] ws permafail after 6 attempts — falling back to polling for the rest of the stream")));
    EXPECT_TRUE(log.contains(QStringLiteral("[CoredClient] polling fallback active (1Hz)")));
    for (int i = 1; i <= 5; ++i) {
        advance(Duration(1000));
        ASSERT_TRUE(waitFor([&] { return stream->pollFailures() == i || ended == 1; })) << "poll " << i;
    }
    EXPECT_EQ(ended, 1);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.first().contains(QStringLiteral("401"))) << errors.first().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[CoredClient] poll failure 5/5: ")));
    EXPECT_TRUE(log.contains(QStringLiteral("[CoredClient] poll giving up after 5 failures — closing stream")));
    EXPECT_TRUE(stream->closed());
    EXPECT_EQ(snapshots, 0);
    advance(Duration(60000));
    EXPECT_EQ(ended, 1);
}

TEST_F(CoredClientTest, ANormalCloseFromTheCoreSwitchesToPollingAtOnce)
{
    load();
    auto c = client();
    CoredTrafficStream* stream = c->trafficStream(c.get());
    int snapshots = 0, ended = 0;
    stream->listen([&](const TrafficSnapshot&) { ++snapshots; }, [](std::exception_ptr) {}, [&] { ++ended; });
    ASSERT_TRUE(waitFor([&] { return snapshots >= 1; })) << log.dump().toStdString(); // the push feed answers at once
    EXPECT_EQ(stream->webSocketAttempts(), 0);
    bindings->coredStop(); // the core closes its WebSockets with code 1000
    ASSERT_TRUE(waitFor([&] { return stream->polling(); })) << log.dump().toStdString();
    EXPECT_TRUE(log.contains(
        QStringLiteral("[CoredClient] ws closed gracefully (code=1000) — kernel-initiated shutdown; falling back to polling")));
    EXPECT_EQ(stream->webSocketAttempts(), 0);
    EXPECT_FALSE(log.contains(QStringLiteral("scheduling reconnect")));
    stream->cancel();
    advance(Duration(10000));
    EXPECT_EQ(ended, 0); // a cancelled stream delivers nothing more
}

TEST_F(CoredClientTest, PollFailuresCarryTheirStatusAndAGoodPollResetsTheCount)
{
    load();
    ScriptedDaemon daemon;
    core.script({ { "exports", { { "zyn_cored_listening_port", { { "rc", daemon.port() } } } } } });
    auto c = client();
    ASSERT_FALSE(c->start().result().has_value());

    daemon.answers = { { 503, "busy right now" } };
    Future<TrafficSnapshot> busy = c->fetchSnapshot();
    ASSERT_TRUE(waitUntilReady(busy));
    try {
        busy.result();
        ADD_FAILURE();
    } catch (const CoredFailure& e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_EQ(e.detail(), QStringLiteral("busy right now"));
        EXPECT_EQ(e.toString(), QStringLiteral("CoredFailure(cored HTTP error [503]: busy right now)"));
    }

    daemon.answers = { { 0, {} } }; // accepts, never answers
    Future<TrafficSnapshot> slow = c->fetchSnapshot();
    ASSERT_TRUE(waitFor([&] { return daemon.requests == 2; }));
    advance(Duration(2999));
    EXPECT_FALSE(slow.isReady());
    advance(Duration(1));
    ASSERT_TRUE(slow.isReady());
    try {
        slow.result();
        ADD_FAILURE();
    } catch (const CoredFailure& e) {
        EXPECT_FALSE(e.status().has_value());
        EXPECT_TRUE(e.detail().startsWith(QStringLiteral("timeout: "))) << e.detail().toStdString();
    }

    daemon.answers = { { 200, "{\"snapshot_at_unix\":5,\"per_tag\":\"list\"}" } };
    Future<TrafficSnapshot> bad = c->fetchSnapshot();
    ASSERT_TRUE(waitUntilReady(bad));
    EXPECT_THROW(bad.result(), AppError); // a document error reaches the caller as it is
}

TEST_F(CoredClientTest, CancellingTheStreamCancelsAnArmedReconnect)
{
    load();
    qputenv("TARNWELL_CORED_HMAC_SECRET", "daemon-only-key");
    ASSERT_GT(bindings->coredStart(), 0);
    qunsetenv("TARNWELL_CORED_HMAC_SECRET");
    auto c = client();
    CoredTrafficStream* stream = c->trafficStream(c.get());
    stream->listen([](const TrafficSnapshot&) {}, [](std::exception_ptr) {}, [] {});
    ASSERT_TRUE(waitFor([&] { return stream->webSocketAttempts() == 1; }));
    stream->cancel();
    advance(Duration(60000));
    EXPECT_EQ(log.count(QStringLiteral("[CoredClient] ws attached")), 1);
    EXPECT_FALSE(stream->polling());
}

TEST_F(CoredClientTest, AGoodPollResetsTheFailureCountAndFiveInARowEndTheStream)
{
    load();
    ScriptedDaemon daemon;
    core.script({ { "exports", { { "zyn_cored_listening_port", { { "rc", daemon.port() } } } } } });
    for (int i = 0; i < 6; ++i)
        daemon.answers.append({ 404, "no WebSocket here" }); // the first attach and five reconnects
    for (int i = 0; i < 4; ++i)
        daemon.answers.append({ 503, "busy" });
    daemon.answers.append({ 200, "{\"snapshot_at_unix\":7,\"per_tag\":{}}" });
    for (int i = 0; i < 5; ++i)
        daemon.answers.append({ 503, "still busy" });
    auto c = client();
    CoredTrafficStream* stream = c->trafficStream(c.get());
    int snapshots = 0, ended = 0;
    QStringList errors;
    stream->listen(
        [&](const TrafficSnapshot&) { ++snapshots; }, [&](std::exception_ptr e) { errors << describeException(e); }, [&] { ++ended; });
    for (int attempt = 1; attempt <= 6; ++attempt) {
        ASSERT_TRUE(waitFor([&] { return stream->webSocketAttempts() == attempt; })) << attempt;
        if (attempt < 6)
            advance(Duration(1000LL << (attempt - 1)));
    }
    ASSERT_TRUE(stream->polling());
    const int failuresAfter[] = { 1, 2, 3, 4, 0, 1, 2, 3, 4, 5 };
    for (int i = 0; i < 10; ++i) {
        const int failures = stream->pollFailures();
        const int seen = snapshots;
        advance(Duration(1000));
        ASSERT_TRUE(waitFor([&] { return stream->pollFailures() != failures || snapshots != seen || ended > 0; })) << "poll " << i + 1;
        EXPECT_EQ(stream->pollFailures(), failuresAfter[i]) << "poll " << i + 1;
    }
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(snapshots, 1);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.first().contains(QStringLiteral("[503]: still busy"))) << errors.first().toStdString();
}

TEST(TrafficSnapshotTest, DocumentsAndTheirBadForms)
{
    const TrafficSnapshot s = TrafficSnapshot::parse(
        "{\"snapshot_at_unix\":1700000000.9,\"total_upload_bytes\":3,\"per_tag\":{\"p0\":{\"upload_bytes\":10,\"download_bytes\":20.5},"
        "\"p2\":7,\"d0\":{}}}");
    EXPECT_EQ(s.snapshotAtUnix, 1700000000);
    ASSERT_EQ(s.perTag.size(), 2); // the number-valued entry is skipped
    EXPECT_EQ(s.perTag.at(0).first, QStringLiteral("p0"));
    EXPECT_EQ(s.perTag.at(0).second, (TagTrafficCounters { 10, 20 }));
    EXPECT_EQ(s.perTag.at(1).second, (TagTrafficCounters { 0, 0 }));
    EXPECT_EQ(TrafficSnapshot::parse("{}").snapshotAtUnix, 0);
    for (const char* bad : { "[]", "\"x\"", "{\"per_tag\":[]}", "{\"snapshot_at_unix\":\"5\"}", "{\"total_download_bytes\":true}",
             "{\"per_tag\":{\"p0\":{\"upload_bytes\":\"1\"}}}", "not json" })
        EXPECT_ANY_THROW(TrafficSnapshot::parse(bad)) << bad;
    try {
        TrafficSnapshot::parse("[1]");
    } catch (const AppError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("TrafficSnapshot expected JSON object, got array"));
    }
}

TrafficSnapshot snap(qint64 at, QList<std::pair<QString, TagTrafficCounters>> tags)
{
    return { at, std::move(tags) };
}

TEST(CoredTrafficRateTest, RatesFromConsecutiveSnapshots)
{
    CoredTrafficRate rate([]() -> KilnFfiBindings& { return KilnFfiBindings::instance(); });
    int changes = 0;
    QObject context;
    QObject::connect(&rate, &CoredTrafficRate::ratesChanged, &context, [&changes] { ++changes; });
    rate.update(snap(100, { { QStringLiteral("p0"), { 100, 1000 } } }));
    EXPECT_TRUE(rate.rates().isEmpty()); // the first only anchors
    rate.update(snap(102, { { QStringLiteral("p0"), { 300, 900 } }, { QStringLiteral("p2"), { 50, 50 } } }));
    EXPECT_EQ(rate.rateFor(QStringLiteral("p0")), (TagTrafficRate { 100, 0 })); // download went back: 0
    EXPECT_EQ(rate.rateFor(QStringLiteral("p2")), (TagTrafficRate { 0, 0 })); // first seen
    EXPECT_EQ(changes, 1);
    rate.update(snap(102, { { QStringLiteral("p0"), { 999, 999 } } })); // same time: anchors only
    EXPECT_EQ(changes, 1);
    rate.update(snap(103, { { QStringLiteral("p0"), { 1999, 999 } } }));
    EXPECT_EQ(rate.rateFor(QStringLiteral("p0")), (TagTrafficRate { 1000, 0 }));
    EXPECT_FALSE(rate.rateFor(QStringLiteral("p2")).has_value()); // gone from the snapshot, gone from the rates
    EXPECT_EQ(changes, 2);
}

TEST_F(CoredClientTest, RateServiceStartsOnceStopsAlwaysAndStaysOffAfterADaemonFailure)
{
    load();
    {
        CoredTrafficRate rate([this]() -> KilnFfiBindings& { return *bindings; });
        ASSERT_TRUE(waitUntilReady(rate.start()));
        EXPECT_TRUE(rate.running());
        EXPECT_TRUE(log.contains(QStringLiteral("[CoredTrafficRate] started")));
        ASSERT_TRUE(waitUntilReady(rate.start())); // running: nothing
        EXPECT_EQ(log.count(QStringLiteral("[CoredTrafficRate] started")), 1);
        ASSERT_TRUE(waitUntilReady(rate.stop(false)));
        EXPECT_FALSE(rate.running());
        EXPECT_GT(bindings->coredListeningPort(), 0); // the daemon stays for the engine's own stop
        ASSERT_TRUE(waitUntilReady(rate.stop(true)));
        EXPECT_EQ(log.count(QStringLiteral("[CoredTrafficRate] stopped")), 2); // idle, but started once
    }
    bindings->coredStop();

    core.script({ { "exports", { { "zyn_cored_start", { { "rc", -3 }, { "last_error", "bind refused" } } } } } });
    CoredTrafficRate failing([this]() -> KilnFfiBindings& { return *bindings; });
    ASSERT_TRUE(waitUntilReady(failing.start()));
    EXPECT_TRUE(failing.disabled());
    EXPECT_TRUE(
        log.contains(QStringLiteral("[CoredTrafficRate] cored start failed: CoredFailure(cored daemon not running: coredStart returned -3 "
                                    "(last error: bind refused))")));
    core.script(Json::object());
    ASSERT_TRUE(waitUntilReady(failing.start()));
    EXPECT_FALSE(failing.running());

    core.script({ { "capabilities", { { "contract_version", 3 } } } });
    CoredTrafficRate idle([this]() -> KilnFfiBindings& { return *bindings; });
    ASSERT_TRUE(waitUntilReady(idle.start()));
    EXPECT_TRUE(log.contains(QStringLiteral("[CoredTrafficRate] capability missing — staying idle")));
    EXPECT_FALSE(idle.disabled());
}

} // namespace
