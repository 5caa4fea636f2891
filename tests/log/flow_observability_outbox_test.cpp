// The flow observability outbox: its document, the batch check, the account scope rules, the
// companions' recovery and a file that no longer opens under the current key.

#include "app/log/flow_observability_outbox.h"
#include "app/log/log_record.h"
#include "app/log/outbox_file.h"
#include "app/runtime/app_error.h"
#include "app/runtime/virtual_clock.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

const QByteArray kFlowOutboxKey(32, 'f');
const std::string kScope(32, 'a');
const std::string kOtherScope(32, 'b');

std::string flowId(int i)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%032x", i + 1);
    return buf;
}

Json batch(int events = 2, const std::string& scope = kScope, const std::string& payload = "p-1")
{
    Json b = Json::object();
    b["payload_id"] = payload;
    b["events"] = Json::array();
    b["flow_ids"] = Json::array();
    for (int i = 0; i < events; ++i) {
        b["events"].push_back(Json { { "flow_id", flowId(i) }, { "record_revision", 2 }, { "close_unix_ms", 1767225600000 } });
        b["flow_ids"].push_back(flowId(i));
    }
    b["pending_total"] = events;
    b["ring_dropped_total"] = 0;
    b["exact_ack_supported"] = true;
    b["source"] = Json { { "app_version", "1.2.40" } };
    b["account_scope"] = scope;
    return b;
}

class FlowObservabilityOutboxTest : public ::testing::Test {
protected:
    QString file() const { return QDir(dir.path()).filePath(QStringLiteral("flow-observability-outbox.enc")); }
    std::unique_ptr<FlowObservabilityOutbox> outbox(const QByteArray& key = kFlowOutboxKey)
    {
        return std::make_unique<FlowObservabilityOutbox>([key] { return Future<std::optional<QByteArray>>::ready(key); }, file());
    }
    template <typename T> T settle(const Future<T>& f)
    {
        EXPECT_TRUE(f.isReady());
        return f.result();
    }
    void writeDocument(const QString& where, const Json& doc, const QByteArray& key = kFlowOutboxKey)
    {
        QFile out(where);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(encryptLogRecord(compactJsonText(doc), key).toLatin1() + '\n');
    }
    Json readDocument()
    {
        QFile in(file());
        EXPECT_TRUE(in.open(QIODevice::ReadOnly));
        return Json::parse(decryptLogRecord(QString::fromLatin1(in.readAll()).trimmed(), kFlowOutboxKey)->toStdString());
    }
    template <typename T> static std::string errorOf(const Future<T>& f)
    {
        try {
            f.result();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    ScopedVirtualClock time;
    QTemporaryDir dir;
};

TEST_F(FlowObservabilityOutboxTest, TheAccountScopeIsTheFirstHalfOfTheLabelledDigest)
{
    QByteArray input = QByteArrayLiteral("tarnwell/flow-observability/account/v2");
    input += '\0';
    input += "AIRPORT_3B71E9D04A62";
    input += '\0';
    input += "42";
    EXPECT_EQ(FlowObservabilityOutbox::flowAccountScope(QStringLiteral(" AIRPORT_3B71E9D04A62 "), QStringLiteral("42")),
        QString::fromLatin1(QCryptographicHash::hash(input, QCryptographicHash::Sha256).toHex().left(32)));
    EXPECT_THROW(FlowObservabilityOutbox::flowAccountScope(QStringLiteral("A"), QStringLiteral("  ")), ArgumentError);
}

TEST_F(FlowObservabilityOutboxTest, NoFileLoadsEmptyAndAStoredBatchComesBackWithItsKeys)
{
    auto o = outbox();
    EXPECT_TRUE(settle(o->load()).empty());
    settle(o->storePending(batch()));
    const FlowOutboxState state = settle(o->load());
    ASSERT_TRUE(state.pending.has_value());
    EXPECT_EQ((*state.pending)["record_keys"], (Json::array({ flowId(0) + ":2", flowId(1) + ":2" })));
    EXPECT_EQ(state.scope, QString::fromStdString(kScope));
    EXPECT_EQ(int(QFileInfo(file()).permissions()) & 0x0077, 0);
    const QByteArray before = [&] {
        QFile f(file());
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    settle(o->storePending(batch()));
    QFile again(file());
    again.open(QIODevice::ReadOnly);
    EXPECT_EQ(again.readAll(), before) << "the same batch again leaves the file unchanged";
    Json changed = batch();
    changed["pending_total"] = 3;
    EXPECT_EQ(errorOf(o->storePending(changed)), "flow_outbox_other_pending: a different flow observability batch is pending");
    Json otherOwner = batch(2, kOtherScope);
    EXPECT_EQ(errorOf(o->storePending(otherOwner)), "flow_outbox_scope_changed: flow observability account scope changed");
}

TEST_F(FlowObservabilityOutboxTest, AcknowledgingKeepsTheKeysAndWritesTheirFlowIdParts)
{
    auto o = outbox();
    settle(o->acknowledgePending(QStringLiteral("p-1"))); // nothing pending: nothing happens
    EXPECT_FALSE(QFileInfo::exists(file()));
    settle(o->storePending(batch()));
    EXPECT_EQ(errorOf(o->acknowledgePending(QStringLiteral("p-2"))),
        "flow_outbox_ack_mismatch: flow acknowledgement does not match pending batch");
    settle(o->acknowledgePending(QStringLiteral("p-1")));
    const Json doc = readDocument();
    EXPECT_TRUE(doc["pending"].is_null());
    EXPECT_EQ(doc["acknowledged_record_keys"], (Json::array({ flowId(0) + ":2", flowId(1) + ":2" })));
    EXPECT_EQ(doc["acknowledged_flow_ids"], (Json::array({ flowId(0), flowId(1) })));
    EXPECT_EQ(doc["v"], 1);
    EXPECT_EQ(doc["account_scope"], kScope);
}

TEST_F(FlowObservabilityOutboxTest, BatchesOutsideTheRulesAreRefused)
{
    struct Case {
        const char* name;
        Json batch;
        const char* message;
    } cases[] = {
        { "201 events", batch(201), "flow batch must hold 1 to 200 events" },
        { "no events", batch(0), "flow batch must hold 1 to 200 events" },
        { "revision 0 key",
            [] {
                Json b = batch(1);
                b["record_keys"] = Json::array({ flowId(0) + ":0" });
                return b;
            }(),
            "invalid flow record key at index 0" },
        { "close 0",
            [] {
                Json b = batch(2);
                b["events"][1]["close_unix_ms"] = 0;
                return b;
            }(),
            "invalid closed flow at index 1" },
        { "upper-case flow id",
            [] {
                Json b = batch(1);
                std::string upper = flowId(0);
                upper[31] = 'A';
                b["events"][0]["flow_id"] = upper;
                b["flow_ids"][0] = upper;
                return b;
            }(),
            "invalid closed flow at index 0" },
        { "payload id", batch(1, kScope, "-p"), nullptr },
        { "scope", batch(1, "legacy-unscoped"), "invalid account scope" },
        { "over 600 KiB",
            [] {
                Json b = batch(200);
                for (Json& e : b["events"])
                    e["close_reason"] = std::string(3100, 'x');
                return b;
            }(),
            "flow observability batch exceeds size limit" },
    };
    for (const Case& c : cases) {
        try {
            FlowObservabilityOutbox::validatePendingFlowBatch(c.batch);
            ADD_FAILURE() << c.name;
        } catch (const ArgumentError& e) {
            if (c.message) {
                EXPECT_EQ(e.message(), QString::fromLatin1(c.message)) << c.name;
            }
        }
    }
}

TEST_F(FlowObservabilityOutboxTest, ContentWhoseOwnerCannotBeToldLoadsAsLegacyWithoutItsBatch)
{
    const Json keys = Json::array({ flowId(0) + ":1" });
    struct Case {
        const char* name;
        Json scope;
        Json pending;
    } cases[] = {
        { "missing scope", Json(), batch() },
        { "scope not hex", "ZZ", Json() },
        { "batch of another scope", kScope, batch(2, kOtherScope) },
    };
    for (const Case& c : cases) {
        Json doc = Json { { "v", 1 }, { "pending", c.pending }, { "acknowledged_record_keys", keys } };
        if (!c.scope.is_null())
            doc["account_scope"] = c.scope;
        writeDocument(file(), doc);
        const FlowOutboxState state = settle(outbox()->load());
        EXPECT_FALSE(state.pending.has_value()) << c.name;
        EXPECT_EQ(state.scope, QStringLiteral("legacy-unscoped")) << c.name;
    }
}

TEST_F(FlowObservabilityOutboxTest, BareFlowIdsGetRevisionOneAndOnlyTheNewest4096KeysStay)
{
    writeDocument(file(),
        Json { { "v", 1 }, { "pending", nullptr }, { "acknowledged_flow_ids", Json::array({ flowId(0), "nothex", 7, flowId(1) + ":0" }) },
            { "account_scope", kScope } });
    EXPECT_EQ(settle(outbox()->load()).keys, QStringList { QString::fromStdString(flowId(0) + ":1") });
    Json many = Json::array();
    for (int i = 0; i < 5000; ++i)
        many.push_back(flowId(i) + ":1");
    writeDocument(file(), Json { { "v", 1 }, { "acknowledged_record_keys", many }, { "account_scope", kScope } });
    const QStringList kept = settle(outbox()->load()).keys;
    ASSERT_EQ(kept.size(), 4096);
    EXPECT_EQ(kept.first(), QString::fromStdString(flowId(904) + ":1"));
}

TEST_F(FlowObservabilityOutboxTest, UnreadableOrUnsupportedFilesFailTheLoadAndStayInPlace)
{
    writeDocument(file(), Json { { "v", 2 } });
    EXPECT_EQ(errorOf(outbox()->load()), "flow_outbox_unsupported: unsupported flow observability outbox state");
    {
        QFile big(file());
        big.open(QIODevice::WriteOnly);
        big.write(QByteArray(2097153, 'x'));
    }
    EXPECT_TRUE(outbox()->load().hasError());
    EXPECT_EQ(QFileInfo(file()).size(), 2097153) << "file unchanged";
}

// Mend: a document sealed under a replaced key is set aside and the outbox starts empty, so
// later loads and stores work again.
TEST_F(FlowObservabilityOutboxTest, AFileSealedUnderAnOldKeyIsSetAsideAndTheOutboxStartsEmpty)
{
    settle(outbox(QByteArray(32, 'o'))->storePending(batch()));
    auto current = outbox();
    EXPECT_TRUE(settle(current->load()).empty());
    const QStringList aside = QDir(dir.path()).entryList({ QStringLiteral("flow-observability-outbox.enc.unreadable.*") });
    EXPECT_EQ(aside.size(), 1);
    settle(current->storePending(batch(1)));
    EXPECT_TRUE(settle(current->load()).pending.has_value());
}

TEST_F(FlowObservabilityOutboxTest, EveryCombinationOfFileTmpAndBakRecovers)
{
    auto docWith = [](const std::string& payload) {
        return Json { { "v", 1 }, { "pending", batch(1, kScope, payload) }, { "account_scope", kScope } };
    };
    struct Case {
        bool main, tmp, bak;
        const char* expected;
    } cases[] = {
        { false, false, false, nullptr },
        { true, false, false, "main" },
        { false, true, false, "tmp" },
        { false, false, true, "bak" },
        { true, true, false, "main" },
        { true, false, true, "main" },
        { false, true, true, "tmp" },
        { true, true, true, "main" },
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.main ? "main " : "") + (c.tmp ? "tmp " : "") + (c.bak ? "bak" : "");
        QFile::remove(file());
        if (c.main)
            writeDocument(file(), docWith("main"));
        if (c.tmp)
            writeDocument(OutboxFile::tmpPath(file()), docWith("tmp"));
        if (c.bak)
            writeDocument(OutboxFile::bakPath(file()), docWith("bak"));
        const FlowOutboxState state = settle(outbox()->load());
        if (c.expected)
            EXPECT_EQ(state.pending.value_or(Json())["payload_id"], c.expected) << name;
        else
            EXPECT_TRUE(state.empty()) << name;
        EXPECT_FALSE(QFileInfo::exists(OutboxFile::tmpPath(file()))) << name;
        EXPECT_FALSE(QFileInfo::exists(OutboxFile::bakPath(file()))) << name;
    }
}

// A process that ends after each step of a write: a fresh load sees either the old document
// or the new one, never nothing.
TEST_F(FlowObservabilityOutboxTest, AProcessEndingBetweenWriteAndRenameLosesNeitherDocument)
{
    for (OutboxFile::Step step : { OutboxFile::Step::tmpWritten, OutboxFile::Step::mainMovedAside, OutboxFile::Step::tmpMovedIn }) {
        OutboxFile::removeWithCompanions(file());
        settle(outbox()->storePending(batch()));
        testsupport::ChildProcess child([this, step] {
            OutboxFile::setInterruptionForTests([step](OutboxFile::Step reached) {
                if (reached == step)
                    ::_exit(7);
            });
            outbox()->acknowledgePending(QStringLiteral("p-1"));
            return 0;
        });
        ASSERT_EQ(testsupport::ChildProcess::exitCode(child.wait(std::chrono::seconds(20))), 7);
        const FlowOutboxState state = settle(outbox()->load());
        if (step == OutboxFile::Step::tmpWritten) {
            EXPECT_TRUE(state.pending.has_value()) << "the old document";
        } else {
            EXPECT_FALSE(state.pending.has_value()) << int(step);
            EXPECT_EQ(state.keys.size(), 2) << "the new document";
        }
        EXPECT_FALSE(QFileInfo::exists(OutboxFile::tmpPath(file())));
        EXPECT_FALSE(QFileInfo::exists(OutboxFile::bakPath(file())));
    }
}

} // namespace
