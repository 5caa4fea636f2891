// The event report service over a scripted service side, a real operational outbox in a
// temporary directory and virtual time: the buffered path with its back-off, error events, the
// operational replay with its routes and retry schedule, and the account boundary.

#include "app/log/connection_session_tracker.h"
#include "app/log/log_record.h"
#include "app/log/operational_error_outbox.h"
#include "app/telemetry/event_report_service.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/await_task.h"
#include "tests/support/fixtures.h"
#include "tests/telemetry/telemetry_fakes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

namespace {

using Outcome = FakeTelemetrySender::Outcome;
using namespace std::chrono_literals;

Json storedEvent(const std::string& id, std::optional<std::string> user)
{
    Json e = Json { { "event_id", id }, { "device_id", "dev-1" }, { "event_type", "operational_error" }, { "event_level", "warning" },
        { "timestamp", 1767225600 }, { "event_data", { { "source", "test" } } }, { "trace_id", "trace-" + id } };
    if (user)
        e["user_id"] = *user;
    return e;
}

class EventReportServiceTest : public VirtualTimeTest {
protected:
    EventReportServiceTest()
    {
        outbox = std::make_unique<OperationalErrorOutbox>([] { return Future<std::optional<QByteArray>>::ready(QByteArray(32, 'k')); },
            QDir(dir.path()).filePath(QStringLiteral("outbox.log.enc")));
    }

    ~EventReportServiceTest() override { fake.releaseHolds(); }

    void make()
    {
        EventReportService::Dependencies deps;
        deps.sender = fake.sender();
        deps.outbox = outbox.get();
        deps.sessions = &sessions;
        deps.deviceId = [] { return QStringLiteral("dev-1"); };
        deps.userId = [this] { return user; };
        deps.recentFlows = [this](int) { return Future<std::optional<QString>>::ready(flows); };
        deps.random = [this] { return random; };
        service = std::make_unique<EventReportService>(std::move(deps));
    }

    // The outbox's file work runs on workers: it is done before and after the clock moves.
    void advance(Duration by)
    {
        settleWorkers();
        VirtualTimeTest::advance(by);
        settleWorkersAndDueTimers(clock());
    }
    template <typename T> T settle(const Future<T>& f)
    {
        EXPECT_TRUE(runUntilReady(clock(), f, 10s));
        return f.result();
    }
    void record(int n)
    {
        for (int i = 0; i < n; ++i)
            settle(service->recordEvent(Json { { "i", i } }, TelemetryEventType::operationalError, false));
    }
    std::vector<Json> pending() { return settle(outbox->readPending(100)); }

    QTemporaryDir dir;
    AppLogCapture log;
    FakeTelemetrySender fake;
    ConnectionSessionTracker sessions;
    std::unique_ptr<OperationalErrorOutbox> outbox;
    std::optional<QString> user = QStringLiteral("user-b");
    std::optional<QString> flows;
    double random = 0.999999;
    std::unique_ptr<EventReportService> service;
};

TEST_F(EventReportServiceTest, TheFiftiethBufferedEventStartsAFlushAtOnce)
{
    make();
    record(49);
    EXPECT_TRUE(log.contains(QStringLiteral("EventReportService: 事件已缓冲 (operational_error) - 缓冲队列: 49/50")));
    EXPECT_EQ(fake.count("events"), 0);
    record(1);
    ASSERT_EQ(fake.count("events"), 1);
    EXPECT_EQ(fake.calls[0].body["events"].size(), 50u);
    EXPECT_EQ(fake.calls[0].body["device_id"], "dev-1");
    EXPECT_FALSE(fake.calls[0].body["events"][0].contains("device_id")) << "batch items leave the device to the batch";
    EXPECT_EQ(service->bufferSize(), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("EventReportService: 批量上报成功 (50 个事件, 插入 1 条)")));
}

TEST_F(EventReportServiceTest, AFullBufferEvictsItsOldestEvent)
{
    make();
    fake.always = Outcome::held;
    // The fiftieth waits for the held flush; the others are buffered at once.
    for (int i = 0; i < 501; ++i)
        service->recordEvent(Json { { "i", i } }, TelemetryEventType::operationalError, false);
    EXPECT_EQ(service->bufferSize(), 500);
    EXPECT_EQ(log.count(QStringLiteral("EventReportService: Buffer overflow, evicted 1 oldest events")), 1);
}

TEST_F(EventReportServiceTest, FailedBatchesBackOffAndTheSameBatchIsSentAgain)
{
    make();
    fake.always = Outcome::unreachable;
    record(50);
    ASSERT_EQ(fake.count("events"), 1);
    EXPECT_EQ(service->backoffTicks(), 2);
    const QStringList first = fake.eventIds(0);
    settle(service->flush());
    advance(300s); // the timer's attempt counts too
    EXPECT_EQ(log.count(QStringLiteral("Backoff active (cycle=1, ")), 2);
    EXPECT_EQ(fake.count("events"), 1);
    settle(service->flush());
    ASSERT_EQ(fake.count("events"), 2);
    EXPECT_EQ(fake.eventIds(1), first);
    // Failures 2 to 5 skip 4, 8, 16 and 24 attempts.
    for (int expected : { 4, 8, 16, 24 }) {
        EXPECT_EQ(service->backoffTicks(), expected);
        for (int i = 0; i < expected; ++i)
            settle(service->flush());
        const int before = fake.count("events");
        settle(service->flush());
        EXPECT_EQ(fake.count("events"), before + 1);
    }
    EXPECT_EQ(service->failureCycle(), 6);
    EXPECT_EQ(service->backoffTicks(), 24);
    fake.always = Outcome::accept;
    for (int i = 0; i < 24; ++i)
        settle(service->flush());
    settle(service->flush());
    EXPECT_EQ(service->failureCycle(), 0);
    EXPECT_EQ(service->bufferSize(), 0);
    fake.always = Outcome::unreachable;
    record(50);
    EXPECT_EQ(service->backoffTicks(), 2) << "a success starts the back-off over";
}

TEST_F(EventReportServiceTest, AResetDuringAnUploadDropsItsResult)
{
    make();
    fake.always = Outcome::held;
    for (int i = 0; i < 50; ++i)
        service->recordEvent(Json { { "i", i } }, TelemetryEventType::operationalError, false);
    ASSERT_EQ(fake.holds.size(), 1u);
    settle(service->resetForAccountBoundary());
    EXPECT_EQ(service->bufferSize(), 0);
    fake.holds.front().failWith(AppError(QStringLiteral("network"), QStringLiteral("gone")));
    EXPECT_EQ(service->failureCycle(), 0);
    EXPECT_EQ(service->backoffTicks(), 0);
    EXPECT_EQ(service->inFlightSize(), 0);
}

// Mend: a batch the service rejected permanently is settled, not sent again forever.
TEST_F(EventReportServiceTest, APermanentlyRejectedBatchIsSetAsideAndTheBufferGoesOn)
{
    make();
    fake.script = { Outcome::permanentlyRejected };
    record(50);
    EXPECT_EQ(service->bufferSize(), 0);
    EXPECT_EQ(service->inFlightSize(), 0);
    EXPECT_EQ(service->backoffTicks(), 0);
    EXPECT_EQ(service->permanentlyRejectedCount(), 1);
    record(50);
    ASSERT_EQ(fake.count("events"), 2);
    EXPECT_NE(fake.eventIds(1), fake.eventIds(0));
}

TEST_F(EventReportServiceTest, ARealtimeEventAnswersItsIdentifierEvenWhenItIsLost)
{
    make();
    fake.always = Outcome::unreachable;
    const QString id = settle(service->recordEvent(Json::object(), TelemetryEventType::certPinningFailed, true));
    EXPECT_TRUE(id.startsWith(QStringLiteral("event-"))) << id.toStdString();
    EXPECT_EQ(fake.count("event"), 1);
    EXPECT_EQ(fake.calls[0].body["event_type"], "cert_pinning_failed");
    EXPECT_EQ(service->bufferSize(), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("EventReportService: 上报单事件异常: ")));
}

TEST_F(EventReportServiceTest, AnErrorEventIsCutToItsLimitsAndCarriesTheRecentFlows)
{
    make();
    Json list = Json::array();
    for (int i = 0; i < 10; ++i)
        list.push_back(Json { { "flow_id", "f" + std::to_string(i) }, { "close_reason", std::string(300, 'r') }, { "bytes_up", 5 },
            { "timeline", Json::array() }, { "last_error", nullptr } });
    flows = toQString(Json { { "flows", list } }.dump());
    const QString message(600, QLatin1Char('m'));
    EXPECT_TRUE(settle(service->reportError(QString(120, QLatin1Char('c')), QStringLiteral("E"), message, QStringLiteral("trace-9"),
        std::nullopt, QStringLiteral("error_display"), Json::object())));
    ASSERT_EQ(fake.count("event"), 1);
    const Json& body = fake.calls[0].body;
    EXPECT_EQ(body["event_type"], "operational_error");
    EXPECT_EQ(body["event_level"], "warning");
    EXPECT_EQ(body["trace_id"], "trace-9");
    EXPECT_EQ(body["user_id"], "user-b");
    const Json& data = body["event_data"];
    EXPECT_EQ(data["source"], "error_display");
    EXPECT_EQ(data["context"].get<std::string>().size(), 96u);
    EXPECT_EQ(data["message"].get<std::string>(), std::string(512, 'm'));
    EXPECT_FALSE(data.contains("details"));
    EXPECT_FALSE(data.contains("connection_session_id"));
    ASSERT_EQ(data["recent_flows"].size(), 8u);
    EXPECT_EQ(data["recent_flows"][0], (Json { { "flow_id", "f0" }, { "close_reason", std::string(192, 'r') } }));
    EXPECT_TRUE(pending().empty()) << "delivered and acknowledged";
}

// Mend: an event the outbox refuses as invalid is not reported as persisted.
TEST_F(EventReportServiceTest, AnEventRefusedAsInvalidAnswersFalse)
{
    make();
    Json bad = storedEvent("e1", "user-b");
    bad["trace_id"] = "not a safe id";
    EXPECT_FALSE(settle(service->recordOperationalEvent(bad, false)));
    EXPECT_TRUE(log.contains(QStringLiteral("EventReportService: operational outbox refused event: ")));
    EXPECT_TRUE(settle(service->recordOperationalEvent(storedEvent("e2", "user-b"), false)));
}

TEST_F(EventReportServiceTest, EachPendingEventTakesTheRouteOfItsAccount)
{
    for (const Json& e : { storedEvent("of-a", "user-a"), storedEvent("signed-out", std::nullopt), storedEvent("of-b", " user-b "),
             storedEvent("blank-owner", "  ") })
        settle(outbox->put(e));
    make();
    settle(service->replayOperationalOutbox());
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[0].op, QStringLiteral("preauth"));
    EXPECT_EQ(fake.eventIds(0), QStringList { QStringLiteral("signed-out") });
    EXPECT_EQ(fake.calls[1].op, QStringLiteral("event"));
    EXPECT_EQ(fake.eventIds(1), QStringList { QStringLiteral("of-b") });
    EXPECT_TRUE(pending().empty()) << "another account's events are acknowledged unsent";

    settle(outbox->put(storedEvent("waits", "user-c")));
    user.reset();
    settle(service->replayOperationalOutbox());
    EXPECT_EQ(fake.calls.size(), 2u);
    ASSERT_EQ(pending().size(), 1u) << "with nobody signed in it waits";
    user = QStringLiteral("user-c");
    settle(service->replayOperationalOutbox());
    EXPECT_EQ(fake.calls.size(), 3u);
    EXPECT_TRUE(pending().empty());
}

// Mend: a permanently rejected event at the head is set aside; the ones behind it still go.
TEST_F(EventReportServiceTest, APermanentlyRejectedEventDoesNotHoldUpTheOnesBehindIt)
{
    settle(outbox->put(storedEvent("head", "user-b")));
    settle(outbox->put(storedEvent("next", "user-b")));
    make();
    fake.script = { Outcome::permanentlyRejected };
    settle(service->replayOperationalOutbox());
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.eventIds(1), QStringList { QStringLiteral("next") });
    EXPECT_EQ(service->permanentlyRejectedCount(), 1);
    EXPECT_TRUE(pending().empty());
    settle(service->replayOperationalOutbox());
    EXPECT_EQ(fake.calls.size(), 2u) << "the rejected event is not sent again";
}

TEST_F(EventReportServiceTest, TheTwoHundredFiftySeventhEventEvictsTheOldestFromMemory)
{
    make();
    fake.always = Outcome::unreachable;
    for (int i = 0; i < 257; ++i)
        settle(service->recordOperationalEvent(storedEvent("m" + std::to_string(i), "user-b"), false));
    EXPECT_EQ(service->memoryQueueSize(), 256);
    EXPECT_EQ(service->memoryDropCount(), 1);
    const Json& memory = service->memoryQueue();
    EXPECT_FALSE(memory.contains("m0"));
    EXPECT_EQ(memory["m256"]["event_data"]["client_outbox_memory_dropped_total"], 1);
    EXPECT_FALSE(memory["m255"]["event_data"].contains("client_outbox_memory_dropped_total"));
    EXPECT_FALSE(settle(service->recordOperationalEvent(storedEvent("m257", "user-b"), false))) << "the file is full at 256";
}

TEST_F(EventReportServiceTest, TheReplayRetriesWithinSixtyThenLongerAndStartsOverForANewEvent)
{
    settle(outbox->put(storedEvent("p", std::nullopt)));
    make();
    fake.always = Outcome::unreachable;
    // With the jitter at its top, the delays are the bounds: 60, 120, 240, then 600 s.
    for (int bound : { 60, 120, 240, 600, 600 }) {
        const int before = fake.count("preauth");
        advance(std::chrono::seconds(bound) - 1s);
        EXPECT_EQ(fake.count("preauth"), before) << bound;
        advance(1s);
        EXPECT_EQ(fake.count("preauth"), before + 1) << bound;
    }
    EXPECT_EQ(service->retryStep(), 3);
    settle(service->recordOperationalEvent(storedEvent("q", std::nullopt), false));
    EXPECT_EQ(service->retryStep(), 0);
    const int before = fake.count("preauth");
    advance(60s);
    EXPECT_EQ(fake.count("preauth"), before + 1);
    service->retryDelayMultiplier = [] { return 4; };
    settle(service->recordOperationalEvent(storedEvent("r", std::nullopt), false));
    advance(239s);
    EXPECT_EQ(fake.count("preauth"), before + 1) << "four times as long while hidden and idle";
    advance(1s);
    EXPECT_EQ(fake.count("preauth"), before + 2);
}

TEST_F(EventReportServiceTest, ADrainAnswersTrueWhenEverythingWentAndFalseAfterTwoSecondsOtherwise)
{
    settle(outbox->put(storedEvent("d1", "user-b")));
    make();
    EXPECT_TRUE(settle(service->drainForAccountBoundary()));
    EXPECT_TRUE(pending().empty());

    settle(outbox->put(storedEvent("d2", "user-b")));
    fake.always = Outcome::unreachable;
    const Duration start = clock().monotonicNow();
    EXPECT_FALSE(settle(service->drainForAccountBoundary()));
    EXPECT_LE(clock().monotonicNow() - start, Duration(2100));
    settle(service->resetForAccountBoundary());
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(service->memoryQueueSize(), 0);
}

} // namespace
