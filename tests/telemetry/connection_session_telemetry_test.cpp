// Connection sessions: the registry's rules, the events of failed and ended sessions, and the
// sign-out sequence with its gap events, over the event report service and a scripted service.

#include "app/log/connection_session_tracker.h"
#include "app/log/operational_error_outbox.h"
#include "app/telemetry/connection_session_telemetry.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/await_task.h"
#include "tests/support/fixtures.h"
#include "tests/telemetry/telemetry_fakes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

namespace {

using ConnectionSessionTelemetryTestOutcome = FakeTelemetrySender::Outcome;
using namespace std::chrono_literals;

// Joins the real tracker, outbox and event service to a scripted sender. The order of the members
// matters: the event service holds raw pointers to the outbox and the tracker, and the telemetry
// one to the event service, so each user is declared after what it points to and destroyed before
// it.
class ConnectionSessionTelemetryTest : public VirtualTimeTest {
protected:
    ConnectionSessionTelemetryTest()
    {
        // The outbox takes its key from a callback, here 32 fixed bytes, and keeps its file in the
        // temporary directory, so each test starts with an empty one.
        outbox = std::make_unique<OperationalErrorOutbox>([] { return Future<std::optional<QByteArray>>::ready(QByteArray(32, 'k')); },
            QDir(dir.path()).filePath(QStringLiteral("outbox.log.enc")));
        EventReportService::Dependencies deps;
        deps.sender = fake.sender();
        deps.outbox = outbox.get();
        deps.sessions = &tracker;
        deps.deviceId = [] { return QStringLiteral("dev-1"); };
        // Read at each call, so resetting `user` in the middle of a test signs the account out for
        // later reports.
        deps.userId = [this] { return user; };
        deps.recentFlows = [](int) { return Future<std::optional<QString>>::ready(std::nullopt); };
        deps.random = [] { return 0.5; };
        events = std::make_unique<EventReportService>(std::move(deps));
        ConnectionSessionTelemetry::Dependencies t;
        t.sessions = &tracker;
        t.events = events.get();
        t.nudgeFlows = [this] { ++nudges; };
        // Answers with the flag as it stands at the time of the call; false plays a flow drain
        // that did not finish.
        t.flushFlows = [this] { return Future<bool>::ready(flowsDrained); };
        t.resetFlows = [this] {
            ++flowResets;
            return Future<void>::ready();
        };
        telemetry = std::make_unique<ConnectionSessionTelemetry>(t);
    }

    void runEvents()
    {
        // Reports run detached; let them finish.
        advance(1ms);
        settleWorkersAndDueTimers(clock());
    }
    // The event data of the calls of one event type, in order.
    std::vector<Json> sent(const char* type)
    {
        // Whole request bodies are copied, so a test can read trace_id and event_sequence beside
        // event_data. A body without an event_type counts as having an empty one and is skipped.
        std::vector<Json> out;
        for (const auto& c : fake.calls)
            if (c.body.value("event_type", std::string()) == type)
                out.push_back(c.body);
        return out;
    }

    QTemporaryDir dir;
    AppLogCapture log;
    FakeTelemetrySender fake;
    ConnectionSessionTracker tracker;
    std::unique_ptr<OperationalErrorOutbox> outbox;
    std::unique_ptr<EventReportService> events;
    std::unique_ptr<ConnectionSessionTelemetry> telemetry;
    std::optional<QString> user = QStringLiteral("user-1");
    bool flowsDrained = true;
    int nudges = 0;
    int flowResets = 0;
};

TEST_F(ConnectionSessionTelemetryTest, RequestedIdentifiersAreTakenOnlyWhenTheOutboxWouldTakeThem)
{
    // 96 characters is the longest identifier taken; the list below starts with 97.
    const QString ok(96, QLatin1Char('a'));
    EXPECT_EQ(tracker.begin(QStringLiteral("Windows"), QStringLiteral("rule"), QStringLiteral("tun"), ok)->id, ok);
    // Mend: ids the outbox refuses (too long, or not starting with a letter or digit) are replaced.
    for (const QString& refused : { QString(97, QLatin1Char('a')), QStringLiteral("-lead"), ok, QStringLiteral("a b") }) {
        // The list also holds `ok` once more: well formed, but already used by the session above,
        // so it is replaced as well.
        const QString id = tracker.begin(QStringLiteral("windows"), QStringLiteral("rule"), QStringLiteral("tun"), refused)->id;
        EXPECT_TRUE(id.startsWith(QStringLiteral("connection-session-"))) << refused.toStdString();
        // A replacement must itself pass the outbox's check, which returns an object for an event
        // it takes.
        EXPECT_TRUE(OperationalErrorOutbox::validateOperationalEvent(
            Json { { "trace_id", id.toStdString() }, { "event_type", "connection_session_start" } })
                        .is_object());
    }
    // Platform and modes are trimmed and lower-cased. A tunnel mode that is not recognized becomes
    // "unknown", and the node stays "pending" until attachNode supplies one.
    auto s = tracker.begin(QStringLiteral(" Windows "), QStringLiteral("RULE"), QStringLiteral("system proxy"));
    EXPECT_EQ(s->platform, QStringLiteral("windows"));
    EXPECT_EQ(s->routeMode, QStringLiteral("rule"));
    EXPECT_EQ(s->tunnelMode, QStringLiteral("unknown"));
    EXPECT_EQ(s->nodeRef, QStringLiteral("pending"));
    EXPECT_TRUE(tracker.attachNode(s, { QStringLiteral("node-7"), QStringLiteral(" VLESS ") }));
    EXPECT_EQ(s->protocol, QStringLiteral("vless"));
    EXPECT_EQ(tracker.currentId(), s->id) << "the newest pending session";
    // Reading the counter also advances it, so two calls never share a number: 0 first, then 1.
    EXPECT_EQ(tracker.nextEventSequence(), 0u);
    EXPECT_EQ(tracker.nextEventSequence(), 1u);
}

TEST_F(ConnectionSessionTelemetryTest, AnEndedSessionCountsFromItsConnectionAFailedOneFromItsStart)
{
    auto up = tracker.begin(QStringLiteral("windows"), QStringLiteral("rule"), QStringLiteral("tun"));
    // Five seconds pass before the promotion and 90 after it. The ended event must report 90,000
    // ms, not 95,000.
    advance(5s);
    tracker.promote(up);
    advance(90s);
    // An outcome of 100 characters goes out cut to 64.
    telemetry->endConnectionSession(QString(100, QLatin1Char('o')));
    runEvents();
    // This session is never promoted, so its three seconds count from begin() and its event
    // carries no connected_at.
    auto down = tracker.begin(QStringLiteral("windows"), QStringLiteral("global"), QStringLiteral("proxy_only"));
    advance(3s);
    EXPECT_TRUE(telemetry->failConnectionSession(
        down, QStringLiteral("timeout"), ConnectionSessionTelemetry::EgressSwitch { QStringLiteral("op-1"), 42 }, QStringLiteral("err-1")));
    // A session can fail only once. The second call returns false, and the single failed event
    // found below shows that it sent nothing.
    EXPECT_FALSE(telemetry->failConnectionSession(down, QStringLiteral("again")));
    runEvents();
    EXPECT_EQ(nudges, 1);
    const auto ended = sent("connection_session_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["event_data"]["duration_ms"], 90000);
    EXPECT_TRUE(ended[0]["event_data"].contains("connected_at"));
    EXPECT_EQ(ended[0]["event_data"]["outcome"].get<std::string>(), std::string(64, 'o'));
    EXPECT_EQ(ended[0]["trace_id"], up->id.toStdString());
    const auto failed = sent("connection_session_failed");
    ASSERT_EQ(failed.size(), 1u);
    const Json& data = failed[0]["event_data"];
    EXPECT_EQ(data["duration_ms"], 3000);
    EXPECT_FALSE(data.contains("connected_at"));
    EXPECT_EQ(data["switch_operation_id"], "op-1");
    EXPECT_EQ(data["egress_generation_id"], 42);
    EXPECT_EQ(data["error_trace_id"], "err-1");
    EXPECT_EQ(data["source"], "connection_session_tracker");
    // The other session has already sent its ended event, yet this one starts at 0: sequence
    // numbers belong to the session.
    EXPECT_EQ(failed[0]["event_sequence"], 0);

    const int calls = fake.calls.size();
    telemetry->endConnectionSession(QStringLiteral("none"));
    runEvents();
    EXPECT_EQ(fake.calls.size(), calls) << "without a current session nothing is sent";
    // The event service takes only session event types on this path; an operational error comes
    // back as a failed future.
    EXPECT_TRUE(events->reportConnectionSession(TelemetryEventType::operationalError, QStringLiteral("x"), up).hasError());
}

TEST_F(ConnectionSessionTelemetryTest, SignOutClosesEverySessionAndRecordsGapsWhenTheDrainFails)
{
    // Promoting the first session before the second begins leaves one current and one pending
    // session, the two kinds that sign-out has to close.
    auto current = tracker.begin(QStringLiteral("windows"), QStringLiteral("rule"), QStringLiteral("tun"));
    tracker.promote(current);
    auto pending = tracker.begin(QStringLiteral("windows"), QStringLiteral("rule"), QStringLiteral("tun"));
    // No send gets through while the account closes. The close must still finish without an error,
    // reset the flows and empty the tracker, or a sign-out without a network would hang.
    fake.always = ConnectionSessionTelemetryTestOutcome::unreachable;
    const Future<void> closed = telemetry->closeAccountTelemetry(QStringLiteral("auth_logout"));
    ASSERT_TRUE(runUntilReady(clock(), closed, 10s));
    EXPECT_FALSE(closed.hasError());
    EXPECT_EQ(flowResets, 1);
    EXPECT_FALSE(tracker.hasSessions());
    // The gap events replay at once after the restart, on the signed-out route.
    fake.always = ConnectionSessionTelemetryTestOutcome::accept;
    // The user is cleared before the replay so that the gap events take the "preauth" route.
    // `from` leaves out the failed attempts made during the close.
    user.reset();
    const qsizetype from = fake.calls.size();
    settleWorkers();
    ASSERT_TRUE(runUntilReady(clock(), events->replayOperationalOutbox(), 10s));
    std::vector<Json> gaps;
    for (qsizetype i = from; i < fake.calls.size(); ++i)
        if (fake.calls[i].op == QStringLiteral("preauth"))
            gaps.push_back(fake.calls[i].body);
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0]["event_data"]["connection_session_id"], current->id.toStdString()) << "the current session first";
    EXPECT_EQ(gaps[1]["event_data"]["connection_session_id"], pending->id.toStdString());
    for (const Json& g : gaps) {
        EXPECT_EQ(g["event_data"]["source"], "account_boundary_teardown");
        // The sender was unreachable, so the session events count as incomplete; flushFlows
        // answered true, so the flows do not.
        EXPECT_EQ(g["event_data"]["lifecycle_incomplete"], true);
        EXPECT_EQ(g["event_data"]["flow_incomplete"], false);
        EXPECT_EQ(g["event_data"]["outcome"], "auth_logout");
        EXPECT_FALSE(g.contains("user_id"));
    }
}

TEST_F(ConnectionSessionTelemetryTest, SignOutReportsThePendingSessionFailedAndTheCurrentOneEnded)
{
    auto current = tracker.begin(QStringLiteral("windows"), QStringLiteral("rule"), QStringLiteral("tun"));
    tracker.promote(current);
    auto pending = tracker.begin(QStringLiteral("windows"), QStringLiteral("rule"), QStringLiteral("tun"));
    // The reverse of the test above: the sender accepts everything, but the flow drain reports
    // failure.
    flowsDrained = false;
    const Future<void> closed = telemetry->closeAccountTelemetry(QStringLiteral("auth_rejected"));
    ASSERT_TRUE(runUntilReady(clock(), closed, 10s));
    const auto failed = sent("connection_session_failed");
    const auto ended = sent("connection_session_ended");
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_EQ(ended.size(), 1u);
    // The session that never connected is reported failed and the connected one ended. The reason
    // given to closeAccountTelemetry becomes the outcome.
    EXPECT_EQ(failed[0]["trace_id"], pending->id.toStdString());
    EXPECT_EQ(ended[0]["trace_id"], current->id.toStdString());
    EXPECT_EQ(failed[0]["event_data"]["outcome"], "auth_rejected");
    // The flow drain failed: gap events, flow_incomplete only.
    user.reset();
    settleWorkers();
    ASSERT_TRUE(runUntilReady(clock(), events->replayOperationalOutbox(), 10s));
    const auto gaps = sent("operational_error");
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0]["event_data"]["flow_incomplete"], true);
    EXPECT_EQ(gaps[0]["event_data"]["lifecycle_incomplete"], false);
    // Number 0 went to the event that closed the session, so its gap event carries 1.
    EXPECT_EQ(gaps[0]["event_sequence"], 1) << "the session's counter goes on";
}

} // namespace
