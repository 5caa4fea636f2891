// The operational outbox's journal: records, validation, limits, compaction and its recovery
// from ".tmp"/".bak" companions, including a process that ends in the middle of a compaction.

#include "app/log/log_record.h"
#include "app/log/operational_error_outbox.h"
#include "app/log/outbox_file.h"
#include "app/runtime/app_error.h"
#include "app/runtime/virtual_clock.h"
#include "app/runtime/worker.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace {

const QByteArray kErrorOutboxKey(32, 'o');

Json event(const std::string& id, const std::string& trace = "trace-1", const std::string& type = "operational_error")
{
    Json e = Json::object();
    if (!id.empty())
        e["event_id"] = id;
    e["device_id"] = "dev";
    e["event_type"] = type;
    e["event_level"] = "warning";
    e["timestamp"] = 1767225600;
    e["trace_id"] = trace;
    e["event_data"] = Json { { "message", "m" } };
    return e;
}

class OperationalErrorOutboxTest : public TempAppDataTest {
protected:
    QString file() const { return path(QStringLiteral("Tarnwell/logs/operational-error-outbox.log.enc")); }

    std::unique_ptr<OperationalErrorOutbox> outbox(const QByteArray& key = kErrorOutboxKey)
    {
        return std::make_unique<OperationalErrorOutbox>([key] { return Future<std::optional<QByteArray>>::ready(key); });
    }

    template <typename T> T settle(const Future<T>& f)
    {
        // The file work runs on a worker; the answer comes through the event loop.
        EXPECT_TRUE(waitUntilReady(f));
        return f.result();
    }
    void put(OperationalErrorOutbox& o, const Json& e) { settle(o.put(e)); }
    QStringList pendingIds(OperationalErrorOutbox& o)
    {
        QStringList ids;
        for (const Json& e : settle(o.readPending(100)))
            ids << toQString(e["event_id"].get<std::string>());
        return ids;
    }
    void writeLines(const QString& where, const QList<Json>& records, const QByteArray& key = kErrorOutboxKey)
    {
        QDir().mkpath(QFileInfo(where).absolutePath());
        QFile out(where);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        for (const Json& r : records)
            out.write(encryptLogRecord(compactJsonText(r), key).toLatin1() + '\n');
    }
    static Json putRecord(const Json& e) { return Json { { "v", 2 }, { "op", "put" }, { "event_id", e["event_id"] }, { "event", e } }; }
    static int lineCount(const QString& where)
    {
        QFile in(where);
        in.open(QIODevice::ReadOnly);
        return int(in.readAll().count('\n'));
    }

    ScopedVirtualClock time;
};

TEST_F(OperationalErrorOutboxTest, AnEventWithoutIdentifierGetsTheStableLegacyIdentifier)
{
    QByteArray input = QByteArrayLiteral("tarnwell/client-event/outbox-legacy/v1");
    input += '\0';
    input += "trace-1";
    input += '\0';
    input += "operational_error";
    const QString expected
        = QStringLiteral("legacy-") + QString::fromLatin1(QCryptographicHash::hash(input, QCryptographicHash::Sha256).toHex().left(48));
    auto o = outbox();
    put(*o, event(""));
    EXPECT_EQ(pendingIds(*o), QStringList { expected });
    EXPECT_EQ(OperationalErrorOutbox::legacyOutboxEventId(QStringLiteral("trace-1"), QStringLiteral("operational_error")), expected);
}

TEST_F(OperationalErrorOutboxTest, APutOfAPendingIdentifierAppendsNothingAndAnAckEmptiesTheSet)
{
    auto o = outbox();
    put(*o, event("e1"));
    const qint64 size = QFileInfo(file()).size();
    put(*o, event("e1"));
    EXPECT_EQ(QFileInfo(file()).size(), size);
    EXPECT_EQ(int(QFileInfo(file()).permissions()) & 0x0077, 0) << "owner-only";
    settle(o->ack(QStringLiteral("e1")));
    EXPECT_TRUE(pendingIds(*o).isEmpty());
    EXPECT_EQ(lineCount(file()), 2);
    settle(o->ack(QStringLiteral("e1")));
    EXPECT_EQ(lineCount(file()), 2) << "an ack of nothing pending appends nothing";
    EXPECT_TRUE(o->ack(QStringLiteral("-bad id")).hasError());
}

TEST_F(OperationalErrorOutboxTest, InvalidEventsAreRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char* name;
        Json event;
        const char* argument;
    } cases[] = {
        { "trace with a blank", event("e1", "bad trace"), "event.trace_id" },
        { "trace too long", event("e1", std::string(97, 'a')), "event.trace_id" },
        { "trace starting with a dash", event("e1", "-x"), "event.trace_id" },
        { "type outside the list", event("e1", "t", "cert_pinning_failed"), "event.event_type" },
        { "identifier with a slash", event("a/b"), "event.event_id" },
        { "over 16 KiB",
            [] {
                Json e = event("big");
                e["event_data"]["message"] = std::string(16384, 'x');
                return e;
            }(),
            "event" },
    };
    auto o = outbox();
    for (const Case& c : cases) {
        const Future<void> f = o->put(c.event);
        ASSERT_TRUE(f.hasError()) << c.name;
        try {
            f.result();
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.name(), QString::fromLatin1(c.argument)) << c.name;
        }
    }
    EXPECT_FALSE(QFileInfo::exists(file()));
}

TEST_F(OperationalErrorOutboxTest, OperationsCalledBackToBackTakeEffectInCallOrder)
{
    auto o = outbox();
    // Nothing awaited in between: each operation's file work must see the one before it.
    const Future<void> putA = o->put(event("a", "trace-a"));
    const Future<void> putB = o->put(event("b", "trace-b"));
    const Future<std::vector<Json>> afterPuts = o->readPending(100);
    const Future<void> ackA = o->ack(QStringLiteral("a"));
    const Future<void> putC = o->put(event("c", "trace-c"));
    const Future<std::vector<Json>> afterAck = o->readPending(100);
    QStringList first;
    for (const Json& e : settle(afterPuts))
        first << toQString(e["event_id"].get<std::string>());
    EXPECT_EQ(first, (QStringList { QStringLiteral("a"), QStringLiteral("b") }));
    QStringList second;
    for (const Json& e : settle(afterAck))
        second << toQString(e["event_id"].get<std::string>());
    EXPECT_EQ(second, (QStringList { QStringLiteral("b"), QStringLiteral("c") }));
    for (const Future<void>& f : { putA, putB, ackA, putC })
        EXPECT_FALSE(f.hasError());
}

TEST_F(OperationalErrorOutboxTest, TheTwoHundredFiftySeventhEventIsRefusedAsFull)
{
    auto o = outbox();
    for (int i = 0; i < 256; ++i)
        put(*o, event("e" + std::to_string(i)));
    const Future<void> full = o->put(event("one-more"));
    ASSERT_TRUE(waitUntilReady(full));
    ASSERT_TRUE(full.hasError());
    try {
        full.result();
    } catch (const AppError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("operational error outbox is full"));
    }
    put(*o, event("e7"));
    EXPECT_EQ(pendingIds(*o).size(), 100) << "a read hands out at most 100";
}

TEST_F(OperationalErrorOutboxTest, OnceTheFileReachesOneMebibyteItIsCompactedToThePendingEvents)
{
    auto o = outbox();
    Json big = event("x");
    big["event_data"]["message"] = std::string(15000, 'y');
    int i = 0;
    // Put and ack in turn until a compaction leaves a single record behind.
    while (i < 200) {
        Json e = big;
        e["event_id"] = "b" + std::to_string(i++);
        put(*o, e);
        if (lineCount(file()) == 1)
            break;
        settle(o->ack(toQString(e["event_id"].get<std::string>())));
    }
    EXPECT_LT(i, 200) << "no compaction happened";
    EXPECT_LT(QFileInfo(file()).size(), 1024 * 1024);
    EXPECT_EQ(pendingIds(*o), QStringList { QStringLiteral("b") + QString::number(i - 1) });
    EXPECT_FALSE(QFileInfo::exists(file() + QStringLiteral(".tmp")));
    EXPECT_FALSE(QFileInfo::exists(file() + QStringLiteral(".bak")));
}

TEST_F(OperationalErrorOutboxTest, AnOversizedFileIsSetAsideAndTheNextPutStartsANewOne)
{
    QDir().mkpath(QFileInfo(file()).absolutePath());
    {
        QFile big(file());
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        big.write(QByteArray(9 * 1024 * 1024, 'z'));
    }
    auto o = outbox();
    put(*o, event("fresh"));
    EXPECT_EQ(pendingIds(*o), QStringList { QStringLiteral("fresh") });
    const QStringList aside = QDir(QFileInfo(file()).absolutePath()).entryList({ QStringLiteral("*.overflow.*") });
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(aside.first(), QStringLiteral("operational-error-outbox.log.enc.overflow.") + QString::number(time.clock.wallNowMs()));
    EXPECT_EQ(QFileInfo(QFileInfo(file()).absolutePath() + QLatin1Char('/') + aside.first()).size(), 9 * 1024 * 1024);
}

TEST_F(OperationalErrorOutboxTest, UnreadableTruncatedAndForeignRecordsAreSkippedTheRestKept)
{
    writeLines(file(),
        { putRecord(event("keep-1")), Json { { "v", 3 }, { "op", "put" }, { "event_id", "v3" }, { "event", event("v3") } },
            Json { { "v", 2 }, { "op", "put" }, { "event_id", "mismatch" }, { "event", event("other") } },
            Json { { "v", 2 }, { "op", "put" }, { "event_id", "bad-type" }, { "event", event("bad-type", "t", "unknown") } },
            Json::array({ 1, 2 }), putRecord(event("keep-2")) });
    {
        QFile out(file());
        out.open(QIODevice::Append);
        out.write("not a record\n");
        out.write(encryptLogRecord(compactJsonText(putRecord(event("cut"))), kErrorOutboxKey).toLatin1().left(40));
    }
    auto o = outbox();
    EXPECT_EQ(pendingIds(*o), (QStringList { QStringLiteral("keep-1"), QStringLiteral("keep-2") }));
}

TEST_F(OperationalErrorOutboxTest, VersionOneRecordsAreMatchedByTraceAndType)
{
    Json legacyPut
        = Json { { "v", 1 }, { "op", "put" }, { "trace_id", "t1" }, { "event_type", "operational_error" }, { "event", event("", "t1") } };
    Json otherType = Json { { "v", 1 }, { "op", "put" }, { "trace_id", "t2" }, { "event", event("", "t2", "connection_session_ended") } };
    Json ackWrongType = Json { { "v", 1 }, { "op", "ack" }, { "trace_id", "t2" }, { "event_type", "operational_error" } };
    Json ackFirst = Json { { "v", 1 }, { "op", "ack" }, { "trace_id", "t1" } };
    writeLines(file(), { legacyPut, otherType, ackWrongType, ackFirst });
    auto o = outbox();
    EXPECT_EQ(pendingIds(*o),
        QStringList { OperationalErrorOutbox::legacyOutboxEventId(QStringLiteral("t2"), QStringLiteral("connection_session_ended")) });
}

TEST_F(OperationalErrorOutboxTest, UnderAnotherKeyEveryOldLineIsUnreadable)
{
    put(*outbox(), event("old"));
    auto other = outbox(QByteArray(32, 'n'));
    EXPECT_TRUE(pendingIds(*other).isEmpty());
    put(*other, event("new"));
    EXPECT_EQ(pendingIds(*other), QStringList { QStringLiteral("new") });
}

// Which content a read sees for every combination of the file and its two companions, and
// that the companions are gone afterwards.
TEST_F(OperationalErrorOutboxTest, EveryCombinationOfFileTmpAndBakRecovers)
{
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
            writeLines(file(), { putRecord(event("main")) });
        if (c.tmp)
            writeLines(OutboxFile::tmpPath(file()), { putRecord(event("tmp")) });
        if (c.bak)
            writeLines(OutboxFile::bakPath(file()), { putRecord(event("bak")) });
        auto o = outbox();
        const QStringList ids = pendingIds(*o);
        EXPECT_EQ(ids, c.expected ? QStringList { QString::fromLatin1(c.expected) } : QStringList()) << name;
        EXPECT_FALSE(QFileInfo::exists(OutboxFile::tmpPath(file()))) << name;
        EXPECT_FALSE(QFileInfo::exists(OutboxFile::bakPath(file()))) << name;
    }
}

// A rename into place counts once its directory is synced: the sync comes after the new file
// has its name and before the old copy is deleted, in a compaction and in the recovery alike.
TEST_F(OperationalErrorOutboxTest, ARenameIntoPlaceIsSyncedBeforeTheOldCopyGoes)
{
    QStringList steps;
    struct Hooks {
        ~Hooks()
        {
            OutboxFile::setInterruptionForTests({});
            OutboxFile::setDirectorySyncForTests({});
        }
    } restore;
    const QString bak = OutboxFile::bakPath(file());
    OutboxFile::setInterruptionForTests([&](OutboxFile::Step step) {
        steps << (step == OutboxFile::Step::tmpWritten     ? QStringLiteral("tmp written")
                : step == OutboxFile::Step::mainMovedAside ? QStringLiteral("main aside")
                                                           : QStringLiteral("tmp in"));
    });
    OutboxFile::setDirectorySyncForTests([&](const QString& directory) {
        EXPECT_EQ(directory, QFileInfo(file()).absolutePath());
        steps << QStringLiteral("sync file=%1 bak=%2").arg(QFileInfo::exists(file())).arg(QFileInfo::exists(bak));
    });
    writeLines(file(), { putRecord(event("old")) });
    OutboxFile::replace(file(), "new\n");
    EXPECT_EQ(steps,
        (QStringList {
            QStringLiteral("tmp written"), QStringLiteral("main aside"), QStringLiteral("sync file=1 bak=1"), QStringLiteral("tmp in") }));
    EXPECT_FALSE(QFileInfo::exists(bak));

    // A crash between the two renames: the next open moves the ".tmp" in, syncs, then drops the ".bak".
    steps.clear();
    QFile::rename(file(), bak);
    writeLines(OutboxFile::tmpPath(file()), { putRecord(event("tmp")) });
    OutboxFile::recover(file());
    EXPECT_EQ(steps, QStringList { QStringLiteral("sync file=1 bak=1") });
    EXPECT_FALSE(QFileInfo::exists(bak));
}

// A process that ends after each step of a compaction: a fresh reader finds every pending
// event (the old file, or the complete ".tmp", or the new file).
TEST_F(OperationalErrorOutboxTest, AProcessEndingInsideACompactionLosesNothing)
{
    for (OutboxFile::Step step : { OutboxFile::Step::tmpWritten, OutboxFile::Step::mainMovedAside, OutboxFile::Step::tmpMovedIn }) {
        QFile::remove(file());
        Json big = event("x");
        big["event_data"]["message"] = std::string(15000, 'y');
        QList<Json> records;
        for (int i = 0; i < 70; ++i) {
            Json e = big;
            e["event_id"] = "b" + std::to_string(i);
            records << putRecord(e);
            if (i >= 2)
                records << Json { { "v", 2 }, { "op", "ack" }, { "event_id", "b" + std::to_string(i) } };
        }
        writeLines(file(), records);
        ASSERT_GT(QFileInfo(file()).size(), 1024 * 1024);
        // A forked child has none of the worker pool's threads: fork with none running.
        workerPool().waitForDone();
        testsupport::ChildProcess child([this, step] {
            OutboxFile::setInterruptionForTests([step](OutboxFile::Step reached) {
                if (reached == step)
                    ::_exit(7);
            });
            // However slow the machine, the child ends at the step, never at a time limit.
            auto o = outbox();
            waitUntilReady(o->put(event("last")), std::numeric_limits<int>::max());
            return 0;
        });
        // Only a stuck child meets this limit, well within the test's own.
        ASSERT_EQ(testsupport::ChildProcess::exitCode(child.wait(std::chrono::seconds(100))), 7);
        auto fresh = outbox();
        EXPECT_EQ(pendingIds(*fresh), (QStringList { QStringLiteral("b0"), QStringLiteral("b1"), QStringLiteral("last") })) << int(step);
        EXPECT_FALSE(QFileInfo::exists(OutboxFile::tmpPath(file())));
        EXPECT_FALSE(QFileInfo::exists(OutboxFile::bakPath(file())));
    }
}

// The connect path reports its session events here: the reading, appending and fsync of a
// put, and a compaction's whole replacement, leave the calling thread free.
TEST_F(OperationalErrorOutboxTest, APutsFileWorkRunsOffTheCallingThread)
{
    Json big = event("x");
    big["event_data"]["message"] = std::string(15000, 'y');
    QList<Json> records;
    for (int i = 0; i < 70; ++i) {
        Json e = big;
        e["event_id"] = "b" + std::to_string(i);
        records << putRecord(e);
    }
    writeLines(file(), records);
    ASSERT_GT(QFileInfo(file()).size(), 1024 * 1024);
    // The compaction's first step holds its thread until the test has looked.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::thread::id> workThread;
    bool go = false;
    OutboxFile::setInterruptionForTests([&](OutboxFile::Step reached) {
        if (reached != OutboxFile::Step::tmpWritten)
            return;
        std::unique_lock lock(mutex);
        workThread = std::this_thread::get_id();
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
    });
    auto o = outbox();
    const Future<void> put = o->put(event("last"));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return workThread.has_value(); }));
        EXPECT_NE(*workThread, std::this_thread::get_id());
        EXPECT_FALSE(put.isReady());
        go = true;
        changed.notify_all();
    }
    settle(put);
    OutboxFile::setInterruptionForTests({});
    EXPECT_EQ(pendingIds(*o).size(), 71);
}

// What was handed over before the end of the application is on disk once it has waited,
// though no answer was ever delivered.
TEST_F(OperationalErrorOutboxTest, WorkHandedOverBeforeTheEndReachesTheFile)
{
    // A forked child has none of the worker pool's threads: fork with none running.
    workerPool().waitForDone();
    testsupport::ChildProcess child([this] {
        auto o = outbox();
        o->put(event("a", "trace-a"));
        o->put(event("b", "trace-b"));
        o->ack(QStringLiteral("a"));
        o->put(event("c", "trace-c"));
        o->waitForFileWork();
        return 0;
    });
    ASSERT_EQ(testsupport::ChildProcess::exitCode(child.wait(std::chrono::seconds(20))), 0);
    auto fresh = outbox();
    EXPECT_EQ(pendingIds(*fresh), (QStringList { QStringLiteral("b"), QStringLiteral("c") }));
    EXPECT_EQ(lineCount(file()), 4);
}

} // namespace
