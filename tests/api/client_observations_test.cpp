// The client-observation params and the acknowledgement check every telemetry path relies on.

#include "app/api/api_errors.h"
#include "app/api/client_observation_error.h"
#include "app/api/client_observations.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_query_client.h"

#include <gtest/gtest.h>

namespace {

Json events(int n)
{
    Json list = Json::array();
    for (int i = 0; i < n; ++i)
        list.push_back(Json { { "event_id", "e" + std::to_string(i) } });
    return Json { { "kind", "events" }, { "events", list } };
}

Json flows(int n)
{
    Json p = events(n);
    p["kind"] = "flow";
    return p;
}

TEST(ClientObservationsTest, EventParamsTakeTheFirstIdentityAndOnlyTheEventKeys)
{
    const Json input = Json { { "device_id", "d" },
        { "events",
            Json::array({ Json { { "event_id", " " }, { "device_id", "d" }, { "event_type", "t" } },
                Json { { "event_id", " e2 " }, { "timestamp", 5 }, { "user_id", "u" } } }) } };
    const Json params = ClientObservations::buildEventsObservation(input);
    EXPECT_EQ(params,
        (Json { { "kind", "events" }, { "payload_id", " e2 " }, { "batch_seq", 0 }, { "batch_total", 1 },
            { "events",
                Json::array(
                    { Json { { "event_id", " " }, { "event_type", "t" } }, Json { { "event_id", " e2 " }, { "timestamp", 5 } } }) } }));
    const Json single = ClientObservations::buildEventsObservation(Json { { "event_id", "s1" }, { "user_id", "u" } });
    EXPECT_EQ(single["events"], Json::array({ Json { { "event_id", "s1" } } }));

    struct Case {
        const char* name;
        Json input;
        const char* message;
    } cases[] = {
        { "events not a list", Json { { "events", 3 } }, "client observation events must be a list" },
        { "event not an object", Json { { "events", Json::array({ 1 }) } }, "client observation event must be an object" },
        { "empty", Json { { "events", Json::array() } }, "client observation events empty" },
        { "201 events", events(201), "client observation batch too large" },
        { "no identity", Json { { "events", Json::array({ Json { { "event_id", "" } } }) } },
            "client observation event has no outbox identity" },
    };
    for (const Case& c : cases) {
        try {
            ClientObservations::buildEventsObservation(c.input);
            ADD_FAILURE() << c.name;
        } catch (const ApiStateError& e) {
            EXPECT_EQ(e.message(), QString::fromLatin1(c.message)) << c.name;
        }
    }
}

TEST(ClientObservationsTest, OnlyATerminalAcknowledgementWithCountsThatAddUpPasses)
{
    struct Case {
        const char* name;
        const char* op;
        Json params;
        Json reply;
        const char* code; // nullptr: passes
    } cases[] = {
        { "all accepted", "client.telemetry.ingest", events(3), { { "acknowledged", true }, { "accepted", 3 }, { "rejected", 0 } },
            nullptr },
        { "whole-number float counts", "client.telemetry.ingest", events(3),
            { { "acknowledged", true }, { "accepted", 3.0 }, { "rejected", 0 } }, nullptr },
        { "not acknowledged", "client.telemetry.ingest", events(3), { { "accepted", 3 }, { "rejected", 0 } },
            ClientObservationError::kNotTerminal },
        { "retryable", "client.telemetry.ingest", events(3),
            { { "acknowledged", true }, { "retryable", true }, { "accepted", 3 }, { "rejected", 0 } },
            ClientObservationError::kNotTerminal },
        { "accepted missing", "client.telemetry.ingest", events(3), { { "acknowledged", true } }, ClientObservationError::kNotTerminal },
        { "counts short", "client.telemetry.ingest", events(3), { { "acknowledged", true }, { "accepted", 2 }, { "rejected", 0 } },
            ClientObservationError::kPartialInvalid },
        { "counts over", "client.telemetry.ingest", events(3),
            { { "acknowledged", true }, { "accepted", 3 }, { "rejected", 1 }, { "permanently_rejected", true } },
            ClientObservationError::kPartialInvalid },
        { "rejected not permanent", "client.telemetry.ingest", flows(3), { { "acknowledged", true }, { "accepted", 2 }, { "rejected", 1 } },
            ClientObservationError::kPartialInvalid },
        { "rejected missing", "client.telemetry.ingest", events(3), { { "acknowledged", true }, { "accepted", 3 } },
            ClientObservationError::kPartialInvalid },
        { "flow partly rejected for good", "client.telemetry.ingest", flows(3),
            { { "acknowledged", true }, { "accepted", 2 }, { "rejected", 1 }, { "permanently_rejected", true } }, nullptr },
        { "events partly rejected for good", "client.telemetry.preauth", events(3),
            { { "acknowledged", true }, { "accepted", 2 }, { "rejected", 1 }, { "permanently_rejected", true } },
            ClientObservationError::kPermanentlyRejected },
        { "crash accepted", "client.crash.report", Json::object(), { { "acknowledged", true }, { "accepted", 1 } }, nullptr },
        { "crash count", "client.crash.report", Json::object(), { { "acknowledged", true }, { "accepted", 2 } },
            ClientObservationError::kCrashCount },
    };
    for (const Case& c : cases) {
        try {
            ClientObservations::checkAcknowledgement(QString::fromLatin1(c.op), c.params, c.reply);
            EXPECT_EQ(c.code, nullptr) << c.name << " passed";
        } catch (const ClientObservationError& e) {
            ASSERT_NE(c.code, nullptr) << c.name << ": " << e.what();
            EXPECT_EQ(e.code(), QString::fromLatin1(c.code)) << c.name;
        }
    }
}

TEST(ClientObservationsTest, SendingPassesOnlyAReplyThatAcknowledgesWhatWasSent)
{
    FakeQueryClient client;
    const Json sent = events(2);
    client.answers[QStringLiteral("client.telemetry.ingest")] = { { "acknowledged", true }, { "accepted", 2 }, { "rejected", 0 } };
    const Json reply = awaitTaskReal(ClientObservations::sendClientObservation(client, QStringLiteral("client.telemetry.ingest"), sent));
    EXPECT_EQ(reply, (Json { { "acknowledged", true }, { "accepted", 2 }, { "rejected", 0 } }));
    ASSERT_EQ(client.calls.size(), 1);
    EXPECT_EQ(client.calls[0].op, QStringLiteral("client.telemetry.ingest"));
    EXPECT_EQ(client.calls[0].params, sent);

    // The same reply for a batch of three does not add up.
    try {
        awaitTaskReal(ClientObservations::sendClientObservation(client, QStringLiteral("client.telemetry.ingest"), events(3)));
        ADD_FAILURE() << "a reply that counts two of three events passed";
    } catch (const ClientObservationError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("client_observation_partial_invalid"));
    }

    client.answers[QStringLiteral("client.crash.report")] = { { "acknowledged", true }, { "retryable", true }, { "accepted", 1 } };
    try {
        awaitTaskReal(ClientObservations::crashReportPayload(client, Json { { "crash_id", "c1" } }));
        ADD_FAILURE() << "a retryable reply passed";
    } catch (const ClientObservationError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("client_observation_not_terminal"));
    }
    EXPECT_EQ(client.calls.last().op, QStringLiteral("client.crash.report"));
    EXPECT_EQ(client.calls.last().params, (Json { { "crash_id", "c1" } }));
}

TEST(ClientObservationsTest, AFailedQueryReachesTheCallerAsItIs)
{
    FakeQueryClient client;
    client.failures[QStringLiteral("client.telemetry.ingest")] = std::make_exception_ptr(ApiStateError(QStringLiteral("offline")));
    EXPECT_THROW(
        awaitTaskReal(ClientObservations::telemetryIngestPayload(client, Json { { "payload_id", "p" }, { "events", Json::array() } })),
        ApiStateError);
    ASSERT_EQ(client.calls.size(), 1);
    EXPECT_EQ(client.calls[0].params.value("kind", Json()), Json("flow"));
}

} // namespace
