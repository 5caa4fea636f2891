/*
 * Runs CrashReportService on real files under virtual time, with a scripted sender and key store.
 * Crashes are recorded as JSON files in crash_logs and uploaded from there; native dumps in
 * zyn_crash are sealed by CrashDumpEnc, opened again and uploaded. A file goes once its upload is
 * accepted, when a dump can never be opened, or when it grows too old, so most tests compare
 * directory listings before and after a call. The members `reply`, `failSend`, `tunnel` and
 * `store.failReads` steer the outcome, and `sent` keeps every map handed to the sender.
 */
#include "app/platform/crypto.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/telemetry/crash_dump_enc.h"
#include "app/telemetry/crash_report_service.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_secret_bytes_store.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace std::chrono_literals;

namespace {

// In Unix time this is 1797408000 seconds; record names and timestamps below are built from it.
const QDateTime kNow = QDateTime::fromString(QStringLiteral("2026-12-16T08:00:00.000Z"), Qt::ISODateWithMs);

// The callbacks read the members when they are called, so tests can change them after the service
// exists. `service` is declared last and destroyed first, while the clock and the dumps it points
// to still exist.
class CrashReportServiceTest : public TempAppDataTest {
protected:
    CrashReportServiceTest()
    {
        // The wall clock is set before anything is written, because file ages and record names are
        // measured against it.
        time.clock.setWallTime(kNow);
        CrashReportService::Dependencies deps;
        deps.clock = &time.clock;
        deps.supportDirectory = [this] { return dataDir(); };
        deps.tunnelConnected = [this] { return tunnel; };
        // The address is there to show that breadcrumbs are redacted as well as the error message.
        deps.breadcrumbs = [] { return QStringLiteral("08:00:00 [state] mail me at a@b.example\n"); };
        deps.storageState = [] { return Json::object(); };
        deps.deviceId = [] { return QStringLiteral("dev-42"); };
        deps.osVersion = [] { return QStringLiteral("Debian GNU/Linux 12"); };
        deps.send = [this](Json map) { return send(std::move(map)); };
        deps.dumps = &dumps;
        service = std::make_unique<CrashReportService>(deps);
    }

    QCoro::Task<Json> send(Json map)
    {
        // The map is stored before the failure is raised, so failed attempts count too; tests that
        // send twice clear `sent` in between.
        sent.push_back(map);
        if (failSend)
            throw AppError(QStringLiteral("network"), QStringLiteral("unreachable"));
        co_return Json(reply); // a copy: QCoro moves from a returned lvalue
    }

    template <typename T> T run(QCoro::Task<T> task) { return awaitVirtual(time.clock, std::move(task)); }
    // Sorted by name, which for recorded crashes also means by time, since the name starts with
    // the milliseconds. A directory that does not exist lists as empty.
    QStringList reportNames() const { return QDir(path(QStringLiteral("crash_logs"))).entryList(QDir::Files, QDir::Name); }
    QStringList dumpNames() const { return QDir(path(QStringLiteral("zyn_crash"))).entryList(QDir::Files, QDir::Name); }
    Json readJson(const QString& p) const
    {
        QFile file(p);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << p.toStdString();
        // Content that does not parse comes back as a null value rather than an exception.
        return parseJson(file.readAll()).value_or(Json());
    }
    QString writeFile(const QString& relative, const QByteArray& bytes, qint64 ageSeconds)
    {
        const QString p = path(relative);
        QDir().mkpath(QFileInfo(p).path());
        QFile file(p);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        // The bytes must reach the file before its time is set. Left in the buffer, they would be
        // written on close and move the modification time to the present.
        file.flush();
        file.setFileTime(kNow.addSecs(-ageSeconds), QFileDevice::FileModificationTime);
        return p;
    }
    QString writeSealedDump(const QString& name, const QByteArray& plain, const QByteArray& key, qint64 ageSeconds)
    {
        const QByteArray nonce = Crypto::randomBytes(12);
        const QByteArray out = Crypto::aes256GcmSeal(key, nonce, plain);
        // Same layout as CrashDumpEnc writes: nonce, tag, ciphertext. The seal function puts its
        // 16-byte tag last, so it is moved forward.
        return writeFile(QStringLiteral("zyn_crash/") + name, nonce + out.right(16) + out.left(out.size() - 16), ageSeconds);
    }
    static Json accepted(int n) { return Json { { "acknowledged", true }, { "retryable", false }, { "accepted", n }, { "rejected", 0 } }; }

    ScopedVirtualClock time;
    FakeSecretBytesStore store;
    // Takes the address of `store`, so it must stay below it.
    CrashDumpEnc dumps { &store };
    Future<bool> tunnel = Future<bool>::ready(true);
    Json reply = accepted(1);
    bool failSend = false;
    std::vector<Json> sent;
    std::unique_ptr<CrashReportService> service;
};

TEST_F(CrashReportServiceTest, ARecordIsCutRedactedAndNamedByItsIdentifier)
{
    // Context fills only what the caller left open: the caller's "protocol" wins over "ss",
    // route_mode is added, and the null tunnel_mode is dropped.
    service->setContextProvider([] { return Json { { "protocol", "ss" }, { "route_mode", "rule" }, { "tunnel_mode", nullptr } }; });
    const QString longStack = QString(5000, QLatin1Char('s'));
    ASSERT_TRUE(run(service->recordCrash(QStringLiteral("zone_error"), QStringLiteral("failed for bob@corp.example"), longStack,
        std::nullopt, Json { { "protocol", "caller" }, { "count", 3 } })));

    // The name is the wall clock in milliseconds followed by a counter that starts at 0.
    ASSERT_EQ(reportNames(), QStringList { QStringLiteral("crash_1797408000000_0.json") });
    const Json record = readJson(path(QStringLiteral("crash_logs/crash_1797408000000_0.json")));
    // Collected in file order, so the comparison fixes the order of the keys and not just which
    // ones are present.
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> { "crash_type", "stack_trace", "error_message", "app_version", "build_number", "build_commit",
            "core_hash", "platform", "os_version", "device_id", "timestamp", "tunnel_connected", "breadcrumbs", "extra", "crash_id" }));
    EXPECT_EQ(record["crash_type"], "zone_error");
    // 5000 characters are cut to 4096, and a 14-character marker is added.
    EXPECT_EQ(record["stack_trace"].get<std::string>().size(), 4096u + 14u);
    EXPECT_EQ(record["error_message"], "failed for <EMAIL>");
    EXPECT_EQ(record["app_version"], "1.2.40");
    EXPECT_EQ(record["build_number"], "767");
    EXPECT_EQ(record["platform"], "linux");
    EXPECT_EQ(record["device_id"], "dev-42");
    EXPECT_EQ(record["timestamp"], 1797408000);
    EXPECT_EQ(record["tunnel_connected"], true);
    EXPECT_EQ(record["breadcrumbs"], "08:00:00 [state] mail me at <EMAIL>\n");
    EXPECT_EQ(record["extra"], (Json { { "protocol", "caller" }, { "count", 3 }, { "route_mode", "rule" } }));
    EXPECT_EQ(record["crash_id"], "crash_1797408000000_0");
}

TEST_F(CrashReportServiceTest, RepeatsWithinSixtySecondsAreOneRecord)
{
    // The messages differ only after their 80th character and in leading blanks, and still count
    // as the same crash. What is compared is therefore trimmed and cut to 80 characters at most.
    const QString base = QString(80, QLatin1Char('m'));
    ASSERT_TRUE(run(service->recordCrash(QStringLiteral("zone_error"), base + QStringLiteral("A"), QString())));
    time.clock.advance(59s);
    EXPECT_TRUE(run(service->recordCrash(QStringLiteral("zone_error"), QStringLiteral("  ") + base + QStringLiteral("B"), QString())))
        << "a repeat still counts as recorded";
    EXPECT_EQ(reportNames().size(), 1);
    ASSERT_TRUE(run(service->recordCrash(QStringLiteral("platform_error"), base, QString())));
    EXPECT_EQ(reportNames().size(), 2) << "another type is another crash";
    // 60 s after the first record but only 1 s after the repeat. A new record here shows that a
    // repeat does not extend the window.
    time.clock.advance(1s);
    ASSERT_TRUE(run(service->recordCrash(QStringLiteral("zone_error"), base, QString())));
    EXPECT_EQ(reportNames().size(), 3) << "60 s after, the same crash is recorded again";
}

TEST_F(CrashReportServiceTest, AtMostTenFilesTheOldestNameGoesFirst)
{
    // The files are equally old, so only their names can decide. The new record makes eleven, and
    // the lowest name, ending in 000_0, has to go.
    for (int i = 0; i < 10; ++i)
        writeFile(QStringLiteral("crash_logs/crash_170000000000%1_0.json").arg(i), "{}", 0);
    ASSERT_TRUE(run(service->recordCrash(QStringLiteral("zone_error"), QStringLiteral("x"), QString())));
    const QStringList names = reportNames();
    EXPECT_EQ(names.size(), 10);
    EXPECT_FALSE(names.contains(QStringLiteral("crash_1700000000000_0.json")));
    EXPECT_TRUE(names.contains(QStringLiteral("crash_1700000000001_0.json")));
}

TEST_F(CrashReportServiceTest, ASilentTunnelCheckCountsAsDisconnectedAFailingOneIsLeftOut)
{
    // This future never completes, so recordCrash has to stop waiting by itself. It then writes
    // false, while a check that fails leaves the key out because nothing is known.
    Completer<bool> never;
    tunnel = never.future();
    ASSERT_TRUE(run(service->recordCrash(QStringLiteral("zone_error"), QStringLiteral("silent"), QString())));
    tunnel = Future<bool>::failed(std::make_exception_ptr(AppError(QStringLiteral("x"), QStringLiteral("no tunnel"))));
    ASSERT_TRUE(run(service->recordCrash(QStringLiteral("zone_error"), QStringLiteral("failing"), QString())));
    const QStringList names = reportNames();
    ASSERT_EQ(names.size(), 2);
    EXPECT_EQ(readJson(path(QStringLiteral("crash_logs/") + names[0]))["tunnel_connected"], false);
    EXPECT_FALSE(readJson(path(QStringLiteral("crash_logs/") + names[1])).contains("tunnel_connected"));
}

TEST_F(CrashReportServiceTest, UploadsSendTheUploadMapAndDeleteOnlyWhatWasAccepted)
{
    // Has neither crash_id nor device_id; the upload takes the first from the file name and the
    // second from the service's dependencies.
    writeFile(QStringLiteral("crash_logs/crash_1_0.json"),
        R"({"crash_type":"zone_error","error_message":"line one\nline two\nline three","stack_trace":"st","extra":{"k":1},"timestamp":5})",
        0);
    writeFile(QStringLiteral("crash_logs/crash_2_0.json"), R"({"crash_type":"zone_er)", 0); // cut off mid-write
    // One byte over 1 MiB, and only blanks: no record can come out of it, and it must not stop the
    // files after it.
    writeFile(QStringLiteral("crash_logs/crash_3_0.json"), QByteArray(1024 * 1024 + 1, ' '), 0);
    writeFile(QStringLiteral("crash_logs/crash_4_0.json"), R"({"crash_id":"crash_4_0","crash_type":"platform_error"})", 0);

    // The reply is acknowledged but its count is 0, so no file may be deleted.
    reply = accepted(0);
    run(service->uploadPending());
    EXPECT_EQ(reportNames().size(), 4) << "a reply that accepts nothing keeps every file";

    // The first round also sent maps, so the list is emptied before the count of two below.
    sent.clear();
    reply = accepted(1);
    run(service->uploadPending());
    EXPECT_EQ(reportNames(), (QStringList { QStringLiteral("crash_2_0.json"), QStringLiteral("crash_3_0.json") }))
        << "unreadable records stay for the 7-day cleanup, the others go on";
    ASSERT_EQ(sent.size(), 2u);
    const Json& map = sent[0];
    EXPECT_EQ(map["crash_id"], "crash_1_0") << "a record without identifier takes its file name";
    EXPECT_EQ(map["device_id"], "dev-42");
    // Only the first line of the error message becomes crash_message; the whole text goes into
    // logs.
    EXPECT_EQ(map["crash_message"], "line one");
    EXPECT_EQ(map["logs"], "line one\nline two\nline three");
    EXPECT_EQ(map["os_type"], "linux");
    EXPECT_EQ(map["extra_data"], (Json { { "k", 1 } }));
    EXPECT_EQ(map["timestamp"], 5);
    // A record without a tunnel state sends null, but one without an error message, like the
    // second map, has no crash_message at all.
    EXPECT_TRUE(map["tunnel_connected"].is_null());
    EXPECT_EQ(sent[1]["crash_type"], "platform_error");
    EXPECT_FALSE(sent[1].contains("crash_message"));
}

TEST_F(CrashReportServiceTest, OnlyATerminalAcknowledgementOfOneCountsAsUploaded)
{
    // Each reply breaks one condition: not acknowledged, still retryable, a count other than one,
    // no acknowledgement, and a count given as text. Deleting a report on any of them could lose
    // it.
    const Json replies[] = {
        Json { { "acknowledged", false }, { "retryable", true }, { "accepted", 0 } },
        Json { { "acknowledged", true }, { "retryable", true }, { "accepted", 1 } },
        Json { { "acknowledged", true }, { "accepted", 2 } },
        Json { { "accepted", 1 } },
        Json { { "acknowledged", true }, { "accepted", "1" } },
    };
    for (const Json& r : replies) {
        SCOPED_TRACE(r.dump());
        reply = r;
        EXPECT_FALSE(run(service->uploadReport(Json { { "crash_id", "c1" } })));
    }
    // An exception from the sender becomes a plain false and does not reach the caller.
    failSend = true;
    EXPECT_FALSE(run(service->uploadReport(Json { { "crash_id", "c1" } })));
    failSend = false;
    // The retryable field may be absent; only a true value stands in the way.
    reply = Json { { "acknowledged", true }, { "accepted", 1 } };
    EXPECT_TRUE(run(service->uploadReport(Json { { "crash_id", "c1" } })));
}

TEST_F(CrashReportServiceTest, SettledPlaintextDumpsAreSealedUploadedAndRemoved)
{
    // Three seconds after its last change a dump may still be growing, so it waits for a later
    // run. The ones of ten seconds count as finished.
    const QString fresh = writeFile(QStringLiteral("zyn_crash/signal-crash-fresh.txt"), "signal 11", 3);
    const QString settled = writeFile(QStringLiteral("zyn_crash/kiln-panic-100.txt"), "panic: 节点 gone", 10);
    // Prefix and ending are matched by exact case here, so this file and the next stay untouched
    // although they are old enough.
    const QString upper = writeFile(QStringLiteral("zyn_crash/Kiln-panic-101.txt"), "x", 10);
    const QString upperEnd = writeFile(QStringLiteral("zyn_crash/kiln-panic-102.TXT"), "x", 10);

    run(service->processNativeDumps());
    EXPECT_EQ(dumpNames(),
        (QStringList {
            QStringLiteral("Kiln-panic-101.txt"), QStringLiteral("kiln-panic-102.TXT"), QStringLiteral("signal-crash-fresh.txt") }));
    ASSERT_EQ(sent.size(), 1u);
    const Json& map = sent[0];
    // The identifier is the file name without its ending, and the prefix decides the type:
    // kiln-panic- gives native_kiln_panic, signal-crash- gives native_signal.
    EXPECT_EQ(map["crash_id"], "kiln-panic-100");
    EXPECT_EQ(map["crash_type"], "native_kiln_panic");
    EXPECT_EQ(map["stack_trace"], "panic: 节点 gone");
    EXPECT_EQ(map["logs"], "Kiln core native_kiln_panic captured by libzyncore");
    // dump_file names the .enc copy even though a .txt was found: the dump is sealed first and
    // uploaded from there.
    EXPECT_EQ(map["extra_data"], (Json { { "source", "libzyncore" }, { "dump_file", "kiln-panic-100.enc" } }));
}

TEST_F(CrashReportServiceTest, SealedDumpsStayOnKeyTroubleAndUploadFailureGoWhenTheyCannotOpen)
{
    const QByteArray key(32, 'k');
    // Planting the key lets the first dump open. The second is sealed with another key, and the
    // third has 28 bytes, a nonce and a tag with nothing after them.
    store.values.insert(QStringLiteral("security_crash_dump_key"), key);
    writeSealedDump(QStringLiteral("signal-crash-1.enc"), "signal 11 (SIGSEGV)", key, 10);
    writeSealedDump(QStringLiteral("signal-crash-2.enc"), "other key", QByteArray(32, 'o'), 10);
    writeFile(QStringLiteral("zyn_crash/signal-crash-3.enc"), QByteArray(28, 'x'), 10);

    store.failReads = true; // the key cannot be read this run
    run(service->processNativeDumps());
    EXPECT_EQ(dumpNames().size(), 3) << "no dump is judged without its key";
    EXPECT_TRUE(sent.empty());

    store.failReads = false;
    // The key can be read now but the network fails, so this pass tells dumps that will never open
    // from one that only needs another try.
    failSend = true;
    run(service->processNativeDumps());
    EXPECT_EQ(dumpNames(), QStringList { QStringLiteral("signal-crash-1.enc") })
        << "with the key read, the ones that fail authentication or are too short go; the upload failure stays";

    failSend = false;
    // Removes the attempt that failed in the previous pass.
    sent.clear();
    run(service->processNativeDumps());
    EXPECT_TRUE(dumpNames().isEmpty());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["crash_type"], "native_signal");
    // The time comes from the dump file's modification time, ten seconds before the clock, and not
    // from the moment of upload.
    EXPECT_EQ(sent[0]["timestamp"], kNow.toSecsSinceEpoch() - 10);
}

TEST_F(CrashReportServiceTest, CleanupRemovesWhatIsOlderThanSevenDays)
{
    // Eight days is over the limit and six is under it. notes.txt is just as old but is not named
    // like a crash record, so it stays.
    writeFile(QStringLiteral("crash_logs/crash_old.json"), "{}", 8 * 86400);
    writeFile(QStringLiteral("crash_logs/crash_recent.json"), "{}", 6 * 86400);
    writeFile(QStringLiteral("crash_logs/notes.txt"), "x", 8 * 86400);
    writeFile(QStringLiteral("zyn_crash/kiln-panic-old.enc"), "x", 8 * 86400);
    writeFile(QStringLiteral("zyn_crash/signal-crash-old.txt"), "x", 8 * 86400);
    // The capital S keeps this file out of the match, so cleanup leaves it whatever its age.
    writeFile(QStringLiteral("zyn_crash/Signal-crash-old.txt"), "x", 8 * 86400);
    run(service->cleanupOld());
    EXPECT_EQ(reportNames(), (QStringList { QStringLiteral("crash_recent.json"), QStringLiteral("notes.txt") }));
    EXPECT_EQ(dumpNames(), QStringList { QStringLiteral("Signal-crash-old.txt") });
}

TEST_F(CrashReportServiceTest, TheDeferredStartUpWorkUploadsAndCleansUp)
{
    writeFile(QStringLiteral("crash_logs/crash_1_0.json"), R"({"crash_id":"crash_1_0","crash_type":"zone_error"})", 0);
    writeFile(QStringLiteral("crash_logs/crash_0_0.json"), R"({"crash_id":)", 8 * 86400); // unreadable and old
    // Ten seconds old, so it counts as settled and is sealed, uploaded and removed in the same
    // pass.
    writeFile(QStringLiteral("zyn_crash/kiln-panic-5.txt"), "panic", 10);

    // As the security initializer starts them: together, nothing waits.
    spawn(service->uploadPending(), QStringLiteral("upload"));
    spawn(service->processNativeDumps(), QStringLiteral("dumps"));
    spawn(service->cleanupOld(), QStringLiteral("cleanup"));
    // The virtual clock is not advanced, so all three tasks must finish without waiting for a
    // timer.
    QCoreApplication::processEvents();
    EXPECT_TRUE(reportNames().isEmpty()) << "uploaded, and the old unreadable one cleaned up";
    EXPECT_TRUE(dumpNames().isEmpty());
    ASSERT_EQ(sent.size(), 2u);
    // The record comes first because its upload was started first.
    EXPECT_EQ(sent[0]["crash_id"], "crash_1_0");
    EXPECT_EQ(sent[1]["crash_id"], "kiln-panic-5");
}

} // namespace
