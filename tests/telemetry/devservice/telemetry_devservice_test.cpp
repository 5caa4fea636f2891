// Telemetry against the service double, in virtual time kept in step with the service's
// clock: the buffered flush with its back-off, the operational replay's routes across an
// account change and a restart, answers that reject permanently or are dropped after commit,
// and the flow uploader carrying devcore's real pending-flow ring. Every test ends with a scan
// of what it left in the data directory for the account's secrets.

#include "app/core/kiln_core_service.h"
#include "app/log/connection_session_tracker.h"
#include "app/log/error_journal.h"
#include "app/log/flow_observability_outbox.h"
#include "app/log/operational_error_outbox.h"
#include "app/telemetry/event_report_service.h"
#include "app/telemetry/flow_observability_uploader.h"
#include "app/transport/developer_configuration.h"
#include "tests/core/core_test_support.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/await_task.h"
#include "tests/support/dev_service_api_client.h"
#include "tests/support/dev_service_suite.h"
#include "tests/support/fake_core_ports.h"
#include "tests/support/fake_process_memory.h"
#include "tests/support/fake_secret_bytes_store.h"
#include "tests/support/fixtures.h"

#include "loopback.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class TelemetryDevserviceTest : public DevServiceSuite<TempAppDataTest, 26> {
protected:
    void SetUp() override
    {
        DevServiceSuite::SetUp();
        if (setUpStopped())
            return;
        // Envelopes carry the client's wall time; the service must see the same time.
        time.clock.setWallTime(QDateTime::currentDateTimeUtc());
        control(QStringLiteral("POST"), QStringLiteral("/control/clock"), Json { { "offset_seconds", 0 } });
        control(QStringLiteral("DELETE"), QStringLiteral("/control/telemetry"));
        control(QStringLiteral("DELETE"), QStringLiteral("/control/faults"));
        client = std::make_unique<DevServiceApiClient>(*service, QStringLiteral("dev-telemetry-") + QString::number(++devices));
        ASSERT_TRUE(client->signedIn() && client->bootstrap()) << "no session or no bootstrap";
        journal = std::make_unique<ErrorJournal>(&store);
        makeService();
    }

    void TearDown() override
    {
        if (!client)
            return;
        events.reset();
        // Nothing the test left under the data directory holds a secret in the clear.
        const QList<QByteArray> secrets = secretsOfTheAccount();
        ASSERT_GE(secrets.size(), 3);
        int files = 0;
        QDirIterator it(dataDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
            const QByteArray content = f.readAll();
            ++files;
            for (const QByteArray& secret : secrets)
                EXPECT_FALSE(content.contains(secret)) << f.fileName().toStdString() << " holds a secret in the clear";
        }
        EXPECT_GT(files, 0) << "the test left nothing to scan";
    }

    // The demo account's password, the session token and every node password.
    QList<QByteArray> secretsOfTheAccount() const
    {
        QList<QByteArray> out { client->keys.token->toUtf8() };
        QFile demo(service->stateFile(QStringLiteral("demo.json")));
        if (!demo.open(QIODevice::ReadOnly))
            return out;
        std::function<void(const Json&)> collect = [&](const Json& j) {
            if (j.is_object()) {
                for (auto it = j.begin(); it != j.end(); ++it) {
                    if (it.key().find("password") != std::string::npos && it.value().is_string()
                        && it.value().get<std::string>().size() >= 6)
                        out << QByteArray::fromStdString(it.value().get<std::string>());
                    collect(it.value());
                }
            } else if (j.is_array()) {
                for (const Json& v : j)
                    collect(v);
            }
        };
        collect(Json::parse(demo.readAll().toStdString()));
        return out;
    }

    void makeService()
    {
        events.reset();
        EventReportService::Dependencies deps;
        deps.sender.sendEvents = [this](Json body) { return client->api().sendEvents(std::move(body)); };
        deps.sender.sendEvent = [this](Json body) { return client->api().sendEvent(std::move(body)); };
        deps.sender.sendPreAuthEvent = [this](Json body) { return client->api().sendPreAuthEvent(std::move(body)); };
        outbox = std::make_unique<OperationalErrorOutbox>([this] { return journal->key(); });
        deps.outbox = outbox.get();
        deps.sessions = &tracker;
        deps.deviceId = [] { return QStringLiteral("dev-telemetry"); };
        deps.userId = [this] { return user; };
        deps.recentFlows = [](int) { return Future<std::optional<QString>>::ready(std::nullopt); };
        deps.random = [] { return 0.999999; };
        events = std::make_unique<EventReportService>(std::move(deps));
    }

    static Json control(const QString& method, const QString& path, const Json& body = Json::object())
    {
        return service->control(method, path, body);
    }
    static Json batches() { return control(QStringLiteral("GET"), QStringLiteral("/control/telemetry"))["batches"]; }
    static void mode(const Json& body) { control(QStringLiteral("POST"), QStringLiteral("/control/telemetry"), body); }

    // Moves both clocks, the service's first: what the client sends when its timers fire (a
    // flush) must find the service already at the new time, whenever it arrives. Sent ahead of
    // the service's move it sat at the edge of the envelope's freshness window, and a fraction
    // of a second of real time decided whether it was refused.
    void advance(Duration by)
    {
        const qint64 ahead = time.clock.wallNowMs() + by.count() - QDateTime::currentMSecsSinceEpoch();
        control(QStringLiteral("POST"), QStringLiteral("/control/clock"), Json { { "offset_seconds", (ahead + 500) / 1000 } });
        time.clock.advance(by);
    }
    template <typename T> T real(const Future<T>& f)
    {
        if (!waitUntilReady(f, 40000))
            throw std::runtime_error("did not finish in time");
        return f.result();
    }
    static bool waitForBatches(std::size_t n)
    {
        return processEventsUntil([n] { return batches().size() >= n; }, 20000);
    }
    Json storedEvent(const std::string& id, std::optional<std::string> owner, const std::string& message = "m")
    {
        Json e = Json { { "event_id", id }, { "device_id", "dev-telemetry" }, { "event_type", "operational_error" },
            { "event_level", "warning" }, { "timestamp", time.clock.wallNowMs() / 1000 }, { "event_data", { { "message", message } } },
            { "trace_id", "trace-" + id } };
        if (owner)
            e["user_id"] = *owner;
        return e;
    }
    std::vector<Json> pending() { return real(outbox->readPending(100)); }

    static int devices;

    ScopedVirtualClock time;
    AppLogCapture log;
    FakeSecretBytesStore store;
    std::unique_ptr<ErrorJournal> journal;
    std::unique_ptr<DevServiceApiClient> client;
    ConnectionSessionTracker tracker;
    std::unique_ptr<OperationalErrorOutbox> outbox;
    std::unique_ptr<EventReportService> events;
    std::optional<QString> user = QStringLiteral("user-a");
};

int TelemetryDevserviceTest::devices = 0;

TEST_F(TelemetryDevserviceTest, BufferedEventsFlushAtFiftyAndBackOffAfterAFailedBatch)
{
    for (int i = 0; i < 50; ++i)
        real(events->recordEvent(Json { { "i", i } }, TelemetryEventType::operationalError, false));
    ASSERT_TRUE(waitForBatches(1));
    Json b = batches();
    EXPECT_EQ(b[0]["operation"], "client.telemetry.ingest");
    EXPECT_EQ(b[0]["params"]["kind"], "events");
    EXPECT_EQ(b[0]["params"]["events"].size(), 50u);
    EXPECT_EQ(events->bufferSize(), 0);

    mode(Json { { "mode", "retryable" } });
    for (int i = 0; i < 50; ++i)
        real(events->recordEvent(Json { { "i", i } }, TelemetryEventType::operationalError, false));
    ASSERT_TRUE(waitForBatches(2));
    processEventsUntil([this] { return events->backoffTicks() == 2; });
    EXPECT_EQ(events->backoffTicks(), 2);
    EXPECT_EQ(events->inFlightSize(), 50);
    mode(Json { { "mode", "accept" } });
    advance(300s);
    advance(300s);
    processEventsUntil([] { return false; }, 200);
    EXPECT_EQ(batches().size(), 2u) << "two attempts skipped";
    advance(300s);
    ASSERT_TRUE(waitForBatches(3));
    b = batches();
    EXPECT_EQ(b[2]["params"]["payload_id"], b[1]["params"]["payload_id"]) << "the very same batch again";
    EXPECT_EQ(b[2]["params"]["events"], b[1]["params"]["events"]);
    EXPECT_TRUE(processEventsUntil([this] { return events->inFlightSize() == 0; }));
    EXPECT_EQ(events->failureCycle(), 0);
}

TEST_F(TelemetryDevserviceTest, PendingEventsTakeTheirAccountsRouteAfterARestartAndAnAccountChange)
{
    mode(Json { { "mode", "retryable" } });
    EXPECT_TRUE(real(events->recordOperationalEvent(storedEvent("a-1", "user-a"))));
    EXPECT_TRUE(real(events->recordOperationalEvent(storedEvent("a-2", "user-a"))));
    EXPECT_TRUE(real(events->recordOperationalEvent(storedEvent("anon", std::nullopt))));
    ASSERT_EQ(pending().size(), 3u);
    mode(Json { { "mode", "accept" } });
    control(QStringLiteral("DELETE"), QStringLiteral("/control/telemetry"));

    // A new process for the same user sends the user's events.
    makeService();
    real(events->replayOperationalOutbox());
    Json b = batches();
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0]["operation"], "client.telemetry.ingest");
    EXPECT_EQ(b[0]["params"]["payload_id"], "a-1");
    EXPECT_EQ(b[2]["operation"], "client.telemetry.preauth");
    EXPECT_TRUE(pending().empty());

    // Events of user A met by user B are acknowledged unsent; B's own go.
    mode(Json { { "mode", "retryable" } });
    real(events->recordOperationalEvent(storedEvent("a-3", "user-a")));
    mode(Json { { "mode", "accept" } });
    control(QStringLiteral("DELETE"), QStringLiteral("/control/telemetry"));
    user = QStringLiteral("user-b");
    makeService();
    real(events->recordOperationalEvent(storedEvent("b-1", "user-b")));
    b = batches();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0]["params"]["payload_id"], "b-1");
    EXPECT_TRUE(pending().empty());
}

// Mend: the permanently rejected event is set aside; the one behind it still reaches the service.
TEST_F(TelemetryDevserviceTest, APermanentlyRejectedEventIsSetAsideAndTheNextOneGoes)
{
    mode(Json { { "mode", "retryable" } });
    real(events->recordOperationalEvent(storedEvent("r-1", "user-a")));
    real(events->recordOperationalEvent(storedEvent("r-2", "user-a")));
    mode(Json { { "mode", "reject" }, { "reject_ids", Json::array({ "r-1" }) } });
    control(QStringLiteral("DELETE"), QStringLiteral("/control/telemetry"));
    mode(Json { { "mode", "reject" }, { "reject_ids", Json::array({ "r-1" }) } });
    real(events->replayOperationalOutbox());
    const Json b = batches();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0]["answer"]["rejected"], 1);
    EXPECT_EQ(b[1]["params"]["payload_id"], "r-2");
    EXPECT_EQ(b[1]["answer"]["accepted"], 1);
    EXPECT_EQ(events->permanentlyRejectedCount(), 1);
    EXPECT_TRUE(pending().empty());
}

TEST_F(TelemetryDevserviceTest, AReplyDroppedAfterCommitLeavesTheEventPendingAndItIsSentAgainUnderItsIdentity)
{
    const std::string token = client->keys.token->toStdString();
    mode(Json { { "mode", "drop_after_commit" }, { "remaining", 1 } });
    // The message carries the session token: it must never reach a file in the clear.
    real(events->reportError(QStringLiteral("login"), QStringLiteral("E"), QStringLiteral("token ") + QString::fromStdString(token),
        QStringLiteral("trace-drop"), QStringLiteral("event-drop")));
    ASSERT_EQ(batches().size(), 1u) << "the service took it";
    ASSERT_EQ(pending().size(), 1u) << "the client never heard so";
    real(events->replayOperationalOutbox());
    const Json b = batches();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1]["params"]["payload_id"], "event-drop");
    EXPECT_EQ(b[0]["params"]["payload_id"], b[1]["params"]["payload_id"]);
    EXPECT_TRUE(pending().empty());
}

// devcore's ring through the core service's callbacks, the uploader and the service: one run
// makes its eight passes, the retry takes the rest, and every acknowledgement reaches the core.
TEST_F(TelemetryDevserviceTest, TheUploaderCarriesTheCoresFlowsInEightPassesAndTheCoreDropsThem)
{
    CoreInstall core;
    std::unique_ptr<KilnFfiBindings> bindings = core.loaded();
    ASSERT_TRUE(bindings);
    FakeCorePorts ports;
    FakeProcessMemory memory;
    KilnCoreNeighbours n;
    n.bindings = bindings.get();
    n.secureLogger = &SecureLogger::instance();
    n.memory = &memory;
    n.paths = { core.executableDir(), core.appDataDir(), core.appDataDir() + QStringLiteral("/cwd"),
        core.appDataDir() + QStringLiteral("/tmp") };
    ports.installInto(n);
    KilnCoreService coreService(n, nullptr);
    ASSERT_TRUE(real(coreService.ensureInitialized()));
    ASSERT_TRUE(ports.diagnostics->pending && ports.diagnostics->acknowledge) << "the core service hands both callbacks over";

    loopback::EchoServer echo;
    const Json config = loopback::config({ { "b1", "b1", 0 } }, loopback::directOutbound());
    ASSERT_EQ(real(bindings->start(QString::fromStdString(config.dump()))), 0) << bindings->lastError().value_or(QString()).toStdString();
    uint16_t port = 0;
    const Json caps = bindings->queryCapabilities().value_or(Json::object());
    for (const Json& l : caps["inbound_family"]["active_listeners"])
        if (l["tag"] == "b1")
            port = l["port"].get<uint16_t>();
    ASSERT_NE(port, 0) << caps.dump();
    const int flows = 8 * 200 + 37;
    for (int i = 0; i < flows; ++i) {
        const int fd = loopback::socksConnect(port, "127.0.0.1", echo.port());
        ASSERT_GE(fd, 0);
        loopback::sendAll(fd, "x");
        loopback::readN(fd, 1);
        ::shutdown(fd, SHUT_WR);
        loopback::readUntilClose(fd);
        ::close(fd);
    }
    auto corePending
        = [&] { return Json::parse(bindings->queryPendingFlows(500).value_or(QStringLiteral("{}")).toStdString()).value("pending", -1); };
    ASSERT_TRUE(processEventsUntil([&] { return corePending() == flows; }, 20000)) << corePending();

    FlowObservabilityOutbox flowOutbox([this] { return journal->key(); });
    FlowObservabilityUploader::Dependencies deps;
    deps.outbox = &flowOutbox;
    deps.sendFlowEvents = [this](Json payload) { return client->api().sendFlowEvents(std::move(payload)); };
    deps.currentScope = [this] { return FlowObservabilityUploader::currentFlowAccountScope(user, std::nullopt); };
    deps.random = [](qint64 bound) { return bound; };
    deps.appVersion = QStringLiteral("1.2.40");
    deps.platform = QStringLiteral("windows");
    FlowObservabilityUploader uploader(std::move(deps));
    real(uploader.attach(ports.diagnostics->acknowledge, ports.diagnostics->pending, QStringLiteral("devcore")));
    ASSERT_TRUE(processEventsUntil([&] { return !uploader.uploading() && batches().size() >= 8; }, 60000));
    EXPECT_EQ(batches().size(), 8u) << "one run, eight passes";
    EXPECT_EQ(corePending(), flows - 1600);
    EXPECT_TRUE(uploader.retryArmed());
    advance(3000ms);
    ASSERT_TRUE(processEventsUntil([&] { return !uploader.uploading() && batches().size() >= 9; }, 20000));
    const Json b = batches();
    ASSERT_EQ(b.size(), 9u);
    EXPECT_EQ(b[8]["params"]["events"].size(), 37u);
    EXPECT_EQ(b[0]["params"]["kind"], "flow");
    EXPECT_EQ(b[0]["params"]["delivery_health"]["flow_outbox_pending"], flows);
    EXPECT_EQ(corePending(), 0) << "every acknowledgement reached the core";
    EXPECT_TRUE(real(uploader.flushBeforeAccountBoundary()));
    real(bindings->stop());
}

} // namespace
