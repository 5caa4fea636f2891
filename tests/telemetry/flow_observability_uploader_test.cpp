// The flow uploader over a core of records in memory, a scripted service and a real outbox in
// a temporary directory, in virtual time: the passes of a run, what a summary keeps, the
// replies, the account boundary and the restore of another account's outbox.

#include "app/log/flow_observability_outbox.h"
#include "app/runtime/app_error.h"
#include "app/telemetry/flow_observability_uploader.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/await_task.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <map>

namespace {

using namespace std::chrono_literals;

std::string hexId(int i)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%032x", i + 1);
    return buf;
}

// Closed records waiting in the core, keyed "flow_id:revision", oldest first.
struct FakeFlowCore {
    std::vector<std::pair<std::string, Json>> records;
    bool canAcknowledge = true;
    int fetches = 0;
    QList<QStringList> acknowledged;

    void add(int count, int from = 0)
    {
        for (int i = from; i < from + count; ++i)
            records.push_back(
                { hexId(i) + ":1", Json { { "flow_id", hexId(i) }, { "record_revision", 1 }, { "close_unix_ms", 1767225600000 + i } } });
    }
    std::optional<QString> fetch(int limit)
    {
        ++fetches;
        Json flows = Json::array();
        for (std::size_t i = 0; i < records.size() && int(i) < limit; ++i)
            flows.push_back(records[i].second);
        return toQString(Json { { "flows", flows }, { "pending", records.size() }, { "dropped", 3 } }.dump());
    }
    bool acknowledge(const QStringList& keys)
    {
        acknowledged.append(keys);
        for (const QString& k : keys)
            std::erase_if(records, [&](const auto& r) { return r.first == k.toStdString(); });
        return true;
    }
};

class FlowObservabilityUploaderTest : public VirtualTimeTest {
protected:
    FlowObservabilityUploaderTest()
    {
        outbox = std::make_unique<FlowObservabilityOutbox>([] { return Future<std::optional<QByteArray>>::ready(QByteArray(32, 'u')); },
            QDir(dir.path()).filePath(QStringLiteral("flow.enc")));
        FlowObservabilityUploader::Dependencies deps;
        deps.outbox = outbox.get();
        deps.sendFlowEvents = [this](Json payload) { return send(std::move(payload)); };
        deps.currentScope = [this] { return FlowObservabilityUploader::currentFlowAccountScope(user, std::nullopt); };
        deps.random = [](qint64 bound) { return bound; };
        deps.appVersion = QStringLiteral("1.2.40");
        deps.platform = QStringLiteral("windows");
        uploader = std::make_unique<FlowObservabilityUploader>(std::move(deps));
    }

    QCoro::Task<Json> send(Json payload)
    {
        sent.push_back(payload);
        if (unreachable)
            throw AppError(QStringLiteral("network"), QStringLiteral("unreachable"));
        const qint64 n = qint64(payload["events"].size());
        Json reply = Json { { "acknowledged", true }, { "retryable", false }, { "accepted", n - rejected }, { "rejected", rejected } };
        if (rejected > 0 && permanent)
            reply["permanently_rejected"] = true;
        co_return reply;
    }

    void attach(bool withAck = true)
    {
        FlowObservabilityUploader::Acknowledge ack;
        if (withAck)
            ack = [this](const QStringList& keys) { return core.acknowledge(keys); };
        settleFuture(uploader->attach(
            ack, [this](int limit) { return core.fetch(limit); }, QStringLiteral("core 1.0")));
    }
    template <typename T> T settleFuture(const Future<T>& f)
    {
        EXPECT_TRUE(runUntilReady(clock(), f, 30s));
        return f.result();
    }
    // Until the run in progress (started by attach or a timer) is over.
    void finishRuns()
    {
        for (int i = 0; i < 100 && uploader->uploading(); ++i) {
            advance(1ms);
            QCoreApplication::processEvents();
        }
    }

    QTemporaryDir dir;
    AppLogCapture log;
    FakeFlowCore core;
    std::unique_ptr<FlowObservabilityOutbox> outbox;
    std::unique_ptr<FlowObservabilityUploader> uploader;
    std::optional<QString> user = QStringLiteral("42");
    std::vector<Json> sent;
    bool unreachable = false;
    qint64 rejected = 0;
    bool permanent = true;
};

TEST_F(FlowObservabilityUploaderTest, FourHundredFiftyRecordsGoInBatchesOf200200And50ThenTheRetryFindsNone)
{
    core.add(450);
    attach();
    finishRuns();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["events"].size(), 200u);
    EXPECT_EQ(sent[1]["events"].size(), 200u);
    EXPECT_EQ(sent[2]["events"].size(), 50u);
    EXPECT_EQ(sent[0]["delivery_health"],
        (Json { { "version", 1 }, { "source_kind", "quellin" }, { "flow_outbox_pending", 450 }, { "flow_ring_dropped_total", 3 },
            { "flow_outbox_healthy", true } }));
    EXPECT_EQ(sent[0]["source"], (Json { { "app_version", "1.2.40" }, { "platform", "windows" } })) << "the core version has a blank";
    EXPECT_TRUE(core.records.empty());
    EXPECT_TRUE(uploader->retryArmed());
    EXPECT_TRUE(uploader->periodicArmed());
    advance(3000ms);
    finishRuns();
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_FALSE(uploader->retryArmed());
    EXPECT_TRUE(uploader->acknowledgedKeys().isEmpty()) << "the core took them; memory keeps none";
    EXPECT_EQ(settleFuture(outbox->load()).keys.size(), 450) << "the outbox remembers what the service took";
    EXPECT_EQ(log.count(QStringLiteral("[FlowObservability] uploaded 200 close summaries; permanently rejected 0")), 2);
}

TEST_F(FlowObservabilityUploaderTest, WithoutSingleRecordAcknowledgementTheKeysStayAndNothingIsSentTwice)
{
    core.add(250);
    attach(false);
    finishRuns();
    ASSERT_EQ(sent.size(), 1u) << "one batch per run";
    EXPECT_EQ(sent[0]["delivery_health"]["flow_outbox_healthy"], false);
    EXPECT_EQ(uploader->acknowledgedKeys().size(), 200);
    // The core still lists the same 200 first: known as delivered, they are not sent again.
    settleFuture(uploader->upload());
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(core.records.size(), 250u);
}

TEST_F(FlowObservabilityUploaderTest, SummariesKeepOnlyWhatTheRulesAllow)
{
    Json timeline = Json::array();
    for (int i = 0; i < 40; ++i)
        timeline.push_back(Json { { "sequence", i }, { "elapsed_ms", i * 10 }, { "kind", i == 3 ? "Started" : "dns_started" } });
    const Json attempts = Json::array({ Json { { "sequence", 1 }, { "peer_flow_correlation_id", std::string(32, 'A') },
                                            { "protocol", "UMBRINE" }, { "outcome", "opened" }, { "opened", false } },
        Json { { "sequence", 2 }, { "peer_flow_correlation_id", std::string(32, 'B') }, { "protocol", "vantrel" }, { "opened", false } } });
    const std::string upper = "  " + QString::fromStdString(hexId(7)).toUpper().toStdString() + " ";
    Json record = Json { { "flow_id", upper }, { "record_revision", 1 }, { "close_unix_ms", 5 }, { "timeline", timeline },
        { "timeline_events_dropped", 4 }, { "peer_flow_correlation_attempts", attempts }, { "close_reason", std::string(600, 'c') + "😀" },
        { "outbound_tag", Json::array({ "x" }) }, { "secret", "dropped" }, { "bytes_up", 12 } };
    core.records.push_back({ hexId(7) + ":1", record });
    core.records.push_back({ hexId(7) + ":1", record }); // the same record twice
    Json revision2 = record;
    revision2["record_revision"] = 2;
    core.records.push_back({ hexId(7) + ":2", revision2 });
    attach();
    finishRuns();
    ASSERT_EQ(sent.size(), 1u);
    const Json& events = sent[0]["events"];
    ASSERT_EQ(events.size(), 2u) << "one summary per record key";
    const Json& s = events[0];
    EXPECT_EQ(s["flow_id"], hexId(7));
    EXPECT_EQ(s["timeline"].size(), 31u);
    EXPECT_EQ(s["timeline_events_dropped"], 4 + 8 + 1);
    ASSERT_EQ(s["peer_flow_correlation_attempts"].size(), 1u);
    EXPECT_EQ(s["peer_flow_correlation_attempts"][0]["peer_flow_correlation_id"], std::string(32, 'b'));
    EXPECT_EQ(s["peer_flow_correlation_attempts_dropped"], 1);
    EXPECT_EQ(QString::fromStdString(s["close_reason"].get<std::string>()).size(), 512);
    EXPECT_FALSE(s.contains("outbound_tag"));
    EXPECT_FALSE(s.contains("secret"));
    EXPECT_EQ(s["bytes_up"], 12);
    EXPECT_EQ(events[1]["record_revision"], 2);
    ASSERT_EQ(core.acknowledged.size(), 1);
    EXPECT_EQ(core.acknowledged[0], (QStringList { QString::fromStdString(hexId(7) + ":1"), QString::fromStdString(hexId(7) + ":2") }));
}

TEST_F(FlowObservabilityUploaderTest, PermanentRejectionsCountAsDeliveredOtherPartialRepliesDefer)
{
    core.add(200);
    rejected = 50;
    permanent = false;
    attach();
    finishRuns();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(uploader->hasInFlight());
    EXPECT_TRUE(log.contains(QStringLiteral("[FlowObservability] upload deferred: ")));
    EXPECT_EQ(core.records.size(), 200u);
    const Json stored = *settleFuture(outbox->load()).pending;
    EXPECT_EQ(stored["payload_id"], sent[0]["payload_id"]);
    permanent = true;
    settleFuture(uploader->upload());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["payload_id"], sent[0]["payload_id"]) << "the same batch under the same payload id";
    EXPECT_TRUE(core.records.empty());
    EXPECT_TRUE(log.contains(QStringLiteral("[FlowObservability] uploaded 150 close summaries; permanently rejected 50")));
    EXPECT_FALSE(settleFuture(outbox->load()).pending.has_value());
}

TEST_F(FlowObservabilityUploaderTest, TheFlushBeforeLogoutAnswersTrueOnceAllIsDeliveredFalseAfterTwoSeconds)
{
    core.add(10);
    attach();
    finishRuns();
    core.add(5, 100);
    EXPECT_TRUE(settleFuture(uploader->flushBeforeAccountBoundary()));
    EXPECT_TRUE(core.records.empty());
    core.add(5, 200);
    unreachable = true;
    const Duration start = clock().monotonicNow();
    EXPECT_FALSE(settleFuture(uploader->flushBeforeAccountBoundary()));
    EXPECT_LE(clock().monotonicNow() - start, Duration(2100));
    settleFuture(uploader->reset());
    EXPECT_TRUE(core.records.empty()) << "the reset drops the account's records unsent";
    EXPECT_FALSE(settleFuture(outbox->load()).pending.has_value());
    EXPECT_FALSE(uploader->disabled());
}

TEST_F(FlowObservabilityUploaderTest, AnotherAccountsOutboxIsDiscardedWithTheCoresBacklog)
{
    const QString other = FlowObservabilityOutbox::flowAccountScope(QStringLiteral("AIRPORT_3B71E9D04A62"), QStringLiteral("7"));
    Json pending = Json { { "payload_id", "old" }, { "events", Json::array({ Json { { "flow_id", hexId(1) }, { "close_unix_ms", 1 } } }) },
        { "flow_ids", Json::array({ hexId(1) }) }, { "account_scope", other.toStdString() } };
    settleFuture(outbox->storePending(pending));
    core.add(3);
    attach();
    finishRuns();
    EXPECT_TRUE(sent.empty()) << "another account's records are never sent";
    EXPECT_TRUE(core.records.empty());
    EXPECT_TRUE(settleFuture(outbox->load()).empty());
    core.add(2, 50);
    settleFuture(uploader->upload());
    EXPECT_EQ(sent.size(), 1u) << "then it uploads normally";
}

TEST_F(FlowObservabilityUploaderTest, WithoutAcknowledgementTheDiscardFailsAndTheUploaderStaysOff)
{
    const QString other = FlowObservabilityOutbox::flowAccountScope(QStringLiteral("AIRPORT_3B71E9D04A62"), QStringLiteral("7"));
    Json pending = Json { { "payload_id", "old" }, { "events", Json::array({ Json { { "flow_id", hexId(1) }, { "close_unix_ms", 1 } } }) },
        { "flow_ids", Json::array({ hexId(1) }) }, { "account_scope", other.toStdString() } };
    settleFuture(outbox->storePending(pending));
    core.add(3);
    attach(false);
    finishRuns();
    EXPECT_TRUE(uploader->disabled());
    EXPECT_FALSE(uploader->periodicArmed());
    EXPECT_TRUE(sent.empty());
    attach(false);
    EXPECT_TRUE(log.contains(QStringLiteral("[FlowObservability] uploader remains disabled after legacy account boundary")));
    attach(true);
    EXPECT_FALSE(uploader->disabled());
    EXPECT_TRUE(core.records.empty()) << "the backlog was dropped unsent when acknowledgement came";
}

TEST_F(FlowObservabilityUploaderTest, AStoredBatchWithUnknownKeysIsRedactedUnderANewPayloadIdBeforeItIsSent)
{
    const QString scope = *FlowObservabilityUploader::currentFlowAccountScope(user, std::nullopt);
    Json pending = Json { { "payload_id", "stored-1" },
        { "events", Json::array({ Json { { "flow_id", hexId(4) }, { "close_unix_ms", 9 }, { "extra", "x" } } }) },
        { "flow_ids", Json::array({ hexId(4) }) }, { "pending_total", 1 }, { "exact_ack_supported", true },
        { "source", Json { { "platform", "windows" }, { "bogus", 1 } } }, { "account_scope", scope.toStdString() } };
    settleFuture(outbox->storePending(pending));
    attach();
    finishRuns();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0]["payload_id"], "stored-1");
    EXPECT_FALSE(sent[0]["events"][0].contains("extra"));
    EXPECT_EQ(sent[0]["source"], (Json { { "platform", "windows" } }));
    EXPECT_EQ(core.acknowledged.value(0), QStringList { QString::fromStdString(hexId(4) + ":1") });
}

} // namespace
