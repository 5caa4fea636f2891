#include "app/egress/journal/egress_intent_ledger.h"
#include "app/egress/journal/egress_journal_client.h"
#include "app/egress/journal/egress_journal_errors.h"
#include "app/egress/journal/selected_node_store.h"
#include "tests/egress/egress_journal_sample.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <stdexcept>

using namespace egress_journal_sample;
using namespace std::chrono_literals;

namespace {

// Stands in for the worker: keeps each request and answers only when the test says so.
struct FakeWorkers {
    struct Started {
        Json request;
        Completer<std::optional<Json>> reply;
    };
    std::vector<Started> started;

    EgressJournalClient::WorkerLauncher launcher()
    {
        return [this](const Json& request) {
            started.push_back({ request, {} });
            return started.back().reply.future();
        };
    }
    void answer(size_t index, Json reply) { started.at(index).reply.complete(std::optional<Json>(std::move(reply))); }
    std::string operation(size_t index) const { return started.at(index).request["operation"].get<std::string>(); }
};

template <typename T> QString stateErrorOf(const Future<T>& future)
{
    if (!future.isReady())
        return QStringLiteral("<pending>");
    try {
        future.result();
    } catch (const EgressJournalStateError& error) {
        return error.message();
    } catch (const std::exception& error) {
        return QStringLiteral("other: ") + QString::fromUtf8(error.what());
    }
    return QStringLiteral("<succeeded>");
}

class EgressJournalClientTest : public VirtualTimeTest {
protected:
    FakeWorkers workers;
    EgressJournalClient client { workers.launcher(), &clock() };
    const QString path = QStringLiteral("/data/zyn-rt/transactional-egress/transactional-egress-intent-v1.json");
};

TEST_F(EgressJournalClientTest, AWorkerThatNeverAnswersFailsTheOperationAfter15Seconds)
{
    AppLogCapture log;
    Future<Json> reply = client.request(Json::parse(R"({"operation":"read","path":"/x"})"));
    advance(14999ms);
    EXPECT_FALSE(reply.isReady());
    advance(1ms);
    ASSERT_TRUE(reply.isReady());
    EXPECT_EQ(stateErrorOf(reply), QStringLiteral("journal worker did not reply in time"));
    EXPECT_EQ(log.count(QStringLiteral("[TransactionalEgressRecovery] journal worker did not reply within 15000 ms")), 1);
    // A reply that comes after the limit changes nothing.
    workers.answer(0, Json::parse(R"({"ok":true,"result":[]})"));
    EXPECT_EQ(stateErrorOf(reply), QStringLiteral("journal worker did not reply in time"));
}

TEST_F(EgressJournalClientTest, RepliesBecomeResultsOrTypedErrors)
{
    struct Case {
        const char* name;
        std::function<void(Completer<std::optional<Json>>&)> answer;
        const char* expected; // result JSON, or the error's kind and message
    };
    const Case cases[] = {
        { "result", [](auto& c) { c.complete(Json::parse(R"({"ok":true,"result":[1]})")); }, "[1]" },
        { "exit", [](auto& c) { c.complete(std::nullopt); }, "state: journal worker exited before replying" },
        { "throw", [](auto& c) { c.fail(std::make_exception_ptr(std::runtime_error("boom"))); },
            "state: journal worker terminated unexpectedly" },
        { "not a map", [](auto& c) { c.complete(Json("hello")); }, "state: invalid journal worker response" },
        { "ok not boolean", [](auto& c) { c.complete(Json::parse(R"({"ok":1})")); }, "state: invalid journal worker response" },
        { "format",
            [](auto& c) {
                c.complete(Json::parse(R"({"ok":false,"type":"format","message":"FormatException: egress intent ledger is oversized"})"));
            },
            "format: FormatException: egress intent ledger is oversized" },
        { "state", [](auto& c) { c.complete(Json::parse(R"({"ok":false,"type":"state","message":"StateError: x"})")); },
            "state: StateError: x" },
        { "filesystem", [](auto& c) { c.complete(Json::parse(R"({"ok":false,"type":"filesystem","message":"m","path":"/p"})")); },
            "filesystem: m @ /p" },
        { "no message", [](auto& c) { c.complete(Json::parse(R"({"ok":false,"type":"state"})")); }, "state: journal worker failed" },
        { "unknown type", [](auto& c) { c.complete(Json::parse(R"({"ok":false,"type":"odd","message":"m"})")); }, "state: m" },
    };
    for (const Case& c : cases) {
        workers.started.clear();
        Future<Json> reply = client.request(Json::parse(R"({"operation":"read","path":"/x"})"));
        c.answer(workers.started.back().reply);
        ASSERT_TRUE(reply.isReady()) << c.name;
        QString seen;
        try {
            seen = QString::fromStdString(compactJsonStd(reply.result()));
        } catch (const EgressJournalFormatError& error) {
            seen = QStringLiteral("format: ") + error.message();
        } catch (const EgressJournalFileSystemError& error) {
            seen = QStringLiteral("filesystem: ") + error.message() + QStringLiteral(" @ ") + error.path().value_or(QString());
        } catch (const EgressJournalStateError& error) {
            seen = QStringLiteral("state: ") + error.message();
        }
        EXPECT_EQ(seen, QString::fromLatin1(c.expected)) << c.name;
    }
}

TEST_F(EgressJournalClientTest, MutationsOfOneFileRunInCallOrderAcrossLedgers)
{
    EgressIntentLedger first(path, &client);
    EgressIntentLedger second(path, &client);
    const EgressIntent pending = EgressIntent::fromJson(intentJson("pending", "op-1"));

    Future<void> a = first.writeNew(pending);
    Future<void> b = second.replace(pending.withGeneration(7), QStringLiteral("op-1"));
    Future<void> c = first.remove(pending.withGeneration(7));
    ASSERT_EQ(workers.started.size(), 1u);
    EXPECT_EQ(workers.operation(0), "write_new");
    EXPECT_EQ(workers.started[0].request["intent"], pending.toJson());

    // The first one fails; the next still runs, and only then the third.
    workers.answer(0, Json::parse(R"({"ok":false,"type":"state","message":"StateError: duplicate egress intent operation_id"})"));
    EXPECT_EQ(stateErrorOf(a), QStringLiteral("StateError: duplicate egress intent operation_id"));
    ASSERT_EQ(workers.started.size(), 2u);
    EXPECT_EQ(workers.operation(1), "replace");
    EXPECT_EQ(workers.started[1].request["expected_operation_id"], "op-1");
    workers.answer(1, Json::parse(R"({"ok":true,"result":null})"));
    ASSERT_EQ(workers.started.size(), 3u);
    EXPECT_EQ(workers.operation(2), "remove");
    workers.answer(2, Json::parse(R"({"ok":true,"result":null})"));
    EXPECT_EQ(stateErrorOf(c), QStringLiteral("<succeeded>"));
    EXPECT_TRUE(b.isReady());
}

TEST_F(EgressJournalClientTest, AHungMutationReleasesTheQueueAtItsLimit)
{
    EgressIntentLedger ledger(path, &client);
    const EgressIntent pending = EgressIntent::fromJson(intentJson("pending", "op-1"));
    Future<void> hung = ledger.writeNew(pending);
    Future<QList<EgressIntent>> read = ledger.readAll();
    EXPECT_EQ(workers.started.size(), 1u);
    advance(15000ms);
    EXPECT_EQ(stateErrorOf(hung), QStringLiteral("journal worker did not reply in time"));
    ASSERT_EQ(workers.started.size(), 2u);
    EXPECT_EQ(workers.operation(1), "read");
    Json entries = Json::object();
    entries["ok"] = true;
    entries["result"] = Json::array({ intentJson("armed", "op-1"), intentJson("pending", "op-1") });
    workers.answer(1, entries);
    ASSERT_TRUE(read.isReady());
    EXPECT_EQ(read.result().size(), 2);

    // Two entries with one id make the lookup fail rather than pick one.
    Future<std::optional<EgressIntent>> found = ledger.findByOperationId(QStringLiteral("op-1"));
    workers.answer(2, entries);
    ASSERT_TRUE(found.isReady());
    EXPECT_THROW(found.result(), EgressJournalFormatError);
}

TEST(EgressJournalClientRealWorkerTest, ALedgerAndASelectedNodeStoreRoundTripThroughRealWorkers)
{
    QTemporaryDir dir;
    const QString base = dir.filePath(QStringLiteral("zyn-rt/transactional-egress/"));
    EgressJournalClient client;
    EgressIntentLedger ledger(base + QStringLiteral("transactional-egress-intent-v1.json"), &client);
    SelectedNodeStore store(base + QStringLiteral("transactional-egress-selected-node-v1.json"), &client);

    const EgressIntent pending = EgressIntent::fromJson(intentJson("pending", "op-1"));
    Future<void> written = ledger.writeNew(pending);
    Future<void> armed = ledger.replace(pending.withGeneration(9), QStringLiteral("op-1"));
    Future<std::optional<EgressIntent>> found = ledger.findByOperationId(QStringLiteral("op-1"));
    ASSERT_TRUE(waitUntilReady(found));
    written.result();
    armed.result();
    ASSERT_TRUE(found.result().has_value());
    EXPECT_EQ(found.result()->phase, TransactionalEgressHostPhase::armed);
    EXPECT_EQ(found.result()->generationId, 9);

    const SelectedNodeRecord record = SelectedNodeRecord::fromJson(recordJson());
    Future<void> stored = store.write(record);
    ASSERT_TRUE(waitUntilReady(stored));
    stored.result();
    Future<std::optional<SelectedNodeRecord>> back = store.read();
    ASSERT_TRUE(waitUntilReady(back));
    EXPECT_EQ(back.result(), record);
}

} // namespace
