#include "app/plans/plan_order_fence.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QHash>

#include <deque>
#include <stdexcept>

namespace {

const QString kName = QStringLiteral("payment_plan_order_submission_fences");

// A fence key: 64 lower-case hex digits ending in the given digit.
std::string fenceKey(char last)
{
    return std::string(63, 'a') + last;
}

Json recordJson(qint64 createdAt, const std::string& attempt = "attempt-0000000001")
{
    return Json { { "attempt_id", attempt }, { "period", "month_price" }, { "created_at_unix_ms", createdAt }, { "coupon_code", "" },
        { "order_id", "" } };
}

Json documentJson(const Json& records, int version = 1)
{
    return Json { { "version", version }, { "records", records } };
}

QString text(const Json& value)
{
    return compactJsonText(value);
}

// The storage the fence store sees, in memory: one stored value, its backup candidates and
// settled times, faults to inject, and a record of what the store did.
struct FenceStorage {
    enum class Accept { yes, no, fails };
    struct Candidate {
        QString value;
        Accept accept = Accept::yes;
    };

    SecureReadResult stored; // absent unless set
    QList<Candidate> candidates;
    QHash<QString, qint64> settled; // fence key -> settled time
    std::exception_ptr readyError;
    std::exception_ptr candidatesError;
    bool failWrites = false;
    std::deque<bool> backupAnswers; // empty: every backup is written
    std::optional<Completer<QList<RecoveryCandidate>>> pendingCandidates;

    QList<Json> writes;
    int removes = 0;
    int candidateLookups = 0;
    QStringList accepted; // candidate values, in order
    QStringList backups; // reasons, in order
    QList<std::pair<QString, Json>> diagnostics;

    PlanOrderFence::Storage bind()
    {
        PlanOrderFence::Storage s;
        s.waitReady = [this] { return readyError ? Future<void>::failed(readyError) : Future<void>::ready(); };
        s.readProtected = [this](const QString& name) {
            EXPECT_EQ(name, kName);
            return Future<SecureReadResult>::ready(stored);
        };
        s.writeJson = [this](const QString& name, const Json& object) {
            EXPECT_EQ(name, kName);
            if (failWrites)
                return Future<void>::failed(std::make_exception_ptr(AppError(QStringLiteral("state_error"), QStringLiteral("disk full"))));
            writes.append(object);
            stored = SecureReadResult { SecureReadStatus::value, compactJsonText(object) };
            return Future<void>::ready();
        };
        s.remove = [this](const QString&) {
            ++removes;
            stored = SecureReadResult {};
            return Future<void>::ready();
        };
        s.recoveryCandidates = [this](const QString& name) {
            EXPECT_EQ(name, kName);
            ++candidateLookups;
            if (candidatesError)
                return Future<QList<RecoveryCandidate>>::failed(candidatesError);
            if (pendingCandidates)
                return pendingCandidates->future();
            return Future<QList<RecoveryCandidate>>::ready(recoveryCandidates());
        };
        s.readSettledState = [this](const QString&) {
            SettledState state;
            for (auto it = settled.constBegin(); it != settled.constEnd(); ++it)
                state.settled.insert(it.key(), it.value());
            state.tagsFor = [](const QString& key) { return QStringList { key }; };
            return Future<SettledState>::ready(state);
        };
        s.backupProtectedValue = [this](const QString& name, const QString& reason) {
            EXPECT_EQ(name, kName);
            backups.append(reason);
            bool written = true;
            if (!backupAnswers.empty()) {
                written = backupAnswers.front();
                backupAnswers.pop_front();
            }
            return Future<bool>::ready(written);
        };
        s.reportDiagnostic = [this](const QString& kind, const Json& fields) { diagnostics.append({ kind, fields }); };
        return s;
    }

    QList<RecoveryCandidate> recoveryCandidates()
    {
        QList<RecoveryCandidate> out;
        for (const Candidate& c : candidates) {
            out.append(RecoveryCandidate { c.value, [this, c] {
                                              if (c.accept == Accept::fails)
                                                  return Future<bool>::failed(std::make_exception_ptr(std::runtime_error("record moved")));
                                              if (c.accept == Accept::yes)
                                                  accepted.append(c.value);
                                              return Future<bool>::ready(c.accept == Accept::yes);
                                          } });
        }
        return out;
    }

    void storeDocument(const Json& document) { stored = SecureReadResult { SecureReadStatus::value, compactJsonText(document) }; }
    Json lastRecords() const { return writes.isEmpty() ? Json() : writes.last().at("records"); }
};

template <typename T> T settle(QCoro::Task<T> task)
{
    Future<T> future = toFuture(std::move(task));
    EXPECT_TRUE(future.isReady());
    if constexpr (std::is_void_v<T>)
        future.result();
    else
        return future.result();
}

// --- the record ---------------------------------------------------------------------------

struct RecordCase {
    const char* name;
    std::function<void(Json&)> change;
    const char* error; // nullptr: accepted
};

TEST(PlanOrderFenceRecordTest, ChecksEachFieldInOrderWithItsMessage)
{
    const std::vector<RecordCase> cases {
        { "attempt id of 16", [](Json& r) { r["attempt_id"] = std::string(16, 'x'); }, nullptr },
        { "attempt id of 128", [](Json& r) { r["attempt_id"] = std::string(128, 'x'); }, nullptr },
        { "attempt id of 15", [](Json& r) { r["attempt_id"] = std::string(15, 'x'); }, "invalid plan order attempt id" },
        { "attempt id of 129", [](Json& r) { r["attempt_id"] = std::string(129, 'x'); }, "invalid plan order attempt id" },
        { "attempt id with DEL", [](Json& r) { r["attempt_id"] = std::string(16, 'x') + '\x7f'; }, "invalid plan order attempt id" },
        { "attempt id as number", [](Json& r) { r["attempt_id"] = 1234567890123456789LL; }, "invalid plan order attempt id" },
        { "period of 65", [](Json& r) { r["period"] = std::string(65, 'p'); }, "invalid plan order period" },
        { "empty period", [](Json& r) { r["period"] = ""; }, "invalid plan order period" },
        { "period with tab", [](Json& r) { r["period"] = "month\tprice"; }, "invalid plan order period" },
        { "creation time 0", [](Json& r) { r["created_at_unix_ms"] = 0; }, "invalid plan order creation time" },
        { "creation time as text", [](Json& r) { r["created_at_unix_ms"] = "1700000000000"; }, "invalid plan order creation time" },
        { "creation time as real", [](Json& r) { r["created_at_unix_ms"] = 1700000000000.5; }, "invalid plan order creation time" },
        { "coupon of 512", [](Json& r) { r["coupon_code"] = std::string(512, 'c'); }, nullptr },
        { "coupon of 513", [](Json& r) { r["coupon_code"] = std::string(513, 'c'); }, "invalid plan order coupon code" },
        { "null coupon", [](Json& r) { r["coupon_code"] = nullptr; }, nullptr },
        { "order id with newline", [](Json& r) { r["order_id"] = "A\nB"; }, "invalid plan order id" },
        { "order id as number", [](Json& r) { r["order_id"] = 7; }, "invalid plan order id" },
        // The first failing rule names the error.
        { "bad period and bad time",
            [](Json& r) {
                r["period"] = "";
                r["created_at_unix_ms"] = 0;
            },
            "invalid plan order period" },
    };
    for (const RecordCase& c : cases) {
        Json record = recordJson(1700000000000);
        c.change(record);
        if (!c.error) {
            EXPECT_NO_THROW(PlanOrderFenceRecord::fromJson(record)) << c.name;
            continue;
        }
        try {
            PlanOrderFenceRecord::fromJson(record);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const PlanOrderFenceFormatError& e) {
            EXPECT_EQ(e.message(), QString::fromLatin1(c.error)) << c.name;
        }
    }
    EXPECT_THROW(PlanOrderFenceRecord::fromJson(Json::array()), PlanOrderFenceFormatError);
}

TEST(PlanOrderFenceRecordTest, TrimsCouponAndOrderIdAndWritesFiveFields)
{
    Json json = recordJson(1700000000000, " attempt-0000000001 ");
    json["coupon_code"] = "  SPRING  ";
    json["order_id"] = " 2024061200001 ";
    const PlanOrderFenceRecord record = PlanOrderFenceRecord::fromJson(json);
    EXPECT_EQ(record.couponCode, QStringLiteral("SPRING"));
    EXPECT_EQ(record.orderId, QStringLiteral("2024061200001"));
    EXPECT_EQ(record.attemptId, QStringLiteral(" attempt-0000000001 ")) << "the attempt id is kept as read";
    EXPECT_EQ(text(record.toJson()),
        QStringLiteral(R"({"attempt_id":" attempt-0000000001 ","period":"month_price","created_at_unix_ms":1700000000000,)"
                       R"("coupon_code":"SPRING","order_id":"2024061200001"})"));
    Json absent = recordJson(1700000000000);
    absent.erase("coupon_code");
    absent.erase("order_id");
    EXPECT_EQ(PlanOrderFenceRecord::fromJson(absent).couponCode, QString());
}

// --- documents and backups ----------------------------------------------------------------

TEST(PlanOrderFenceDocumentTest, RecordsReadWholeOrNotAtAll)
{
    Json full = Json::object();
    for (int i = 0; i < 256; ++i) {
        char key[65];
        std::snprintf(key, sizeof key, "%064x", i);
        full[key] = recordJson(1000 + i);
    }
    ASSERT_TRUE(PlanOrderFence::readRecords(full));
    EXPECT_EQ(PlanOrderFence::readRecords(full)->size(), 256);
    Json tooMany = full;
    tooMany[std::string(64, 'f')] = recordJson(5);
    EXPECT_FALSE(PlanOrderFence::readRecords(tooMany)) << "257 entries";
    EXPECT_FALSE(PlanOrderFence::readRecords(Json { { std::string(63, 'a') + 'A', recordJson(5) } })) << "upper-case hex key";
    EXPECT_FALSE(PlanOrderFence::readRecords(Json { { std::string(63, 'a'), recordJson(5) } })) << "63-digit key";
    EXPECT_FALSE(PlanOrderFence::readRecords(Json { { fenceKey('1'), recordJson(5) }, { fenceKey('2'), recordJson(0) } }))
        << "one bad record";
}

TEST(PlanOrderFenceDocumentTest, NewerSchemaIsUsedWhenReadableAndLeftAloneOtherwise)
{
    const Json good { { fenceKey('1'), recordJson(5) } };
    const Json bad { { fenceKey('1'), recordJson(0) } };
    struct Case {
        Json document;
        bool readable;
        bool newerUnreadable;
    };
    const std::vector<Case> cases {
        { documentJson(good, 1), true, false },
        { documentJson(good, 3), true, false },
        { documentJson(bad, 3), false, true },
        { Json { { "version", 3 } }, false, true },
        { documentJson(bad, 1), false, false },
        { documentJson(good, 0), false, false },
        { Json { { "version", "1" }, { "records", good } }, false, false },
        { Json { { "version", 1.0 }, { "records", good } }, false, false },
        { Json::array(), false, false },
    };
    for (const Case& c : cases) {
        const auto parsed = PlanOrderFence::parseDocument(c.document);
        EXPECT_EQ(parsed.records.has_value(), c.readable) << c.document.dump();
        EXPECT_EQ(parsed.newerSchemaUnreadable, c.newerUnreadable) << c.document.dump();
    }
}

TEST(PlanOrderFenceDocumentTest, BackupTakesGoodEntriesAndIsIncompleteOnlyForANewerSchema)
{
    const Json mixed { { fenceKey('1'), recordJson(5) }, { "short", recordJson(6) }, { fenceKey('3'), recordJson(0) } };
    const auto v1 = PlanOrderFence::parseBackup(text(documentJson(mixed, 1)));
    ASSERT_TRUE(v1);
    ASSERT_EQ(v1->records.size(), 1u);
    EXPECT_EQ(v1->records.front().first, QString::fromStdString(fenceKey('1')));
    EXPECT_TRUE(v1->complete);
    const auto v2 = PlanOrderFence::parseBackup(text(documentJson(mixed, 2)));
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->records.size(), 1u);
    EXPECT_FALSE(v2->complete);

    const auto v1NoRecords = PlanOrderFence::parseBackup(text(Json { { "version", 1 }, { "records", "x" } }));
    ASSERT_TRUE(v1NoRecords);
    EXPECT_TRUE(v1NoRecords->records.empty());
    EXPECT_FALSE(PlanOrderFence::parseBackup(text(Json { { "version", 2 }, { "records", "x" } })));
    EXPECT_FALSE(PlanOrderFence::parseBackup(QStringLiteral("{not json")));
    EXPECT_FALSE(PlanOrderFence::parseBackup(text(Json { { "records", mixed } })));
}

// --- load ---------------------------------------------------------------------------------

TEST(PlanOrderFenceLoadTest, DamagedDocumentIsKeptAsideAndReadsEmpty)
{
    struct Case {
        SecureReadResult stored;
        const char* reason;
    };
    const std::vector<Case> cases {
        { SecureReadResult { SecureReadStatus::unreadable, std::nullopt }, "decrypt_failed" },
        { SecureReadResult { SecureReadStatus::value, QStringLiteral("{\"version\":1,\"records\":[]}") }, "invalid_document" },
        { SecureReadResult { SecureReadStatus::value, QStringLiteral("not json") }, "invalid_document" },
    };
    for (const Case& c : cases) {
        FenceStorage storage;
        storage.stored = c.stored;
        PlanOrderFence fence(storage.bind());
        const auto map = settle(fence.load());
        EXPECT_TRUE(map.isEmpty());
        EXPECT_EQ(storage.backups, QStringList { QString::fromLatin1(c.reason) });
        ASSERT_EQ(storage.diagnostics.size(), 1);
        EXPECT_EQ(storage.diagnostics.front().first, QStringLiteral("plan_fence_lost"));
        EXPECT_EQ(storage.diagnostics.front().second, (Json { { "reason", c.reason } }));
        EXPECT_TRUE(storage.writes.isEmpty()) << "the damaged value is replaced only by the next write";
    }
}

TEST(PlanOrderFenceLoadTest, FailsAfterThreeUnwrittenBackupsAndLeavesTheValue)
{
    FenceStorage storage;
    storage.stored = SecureReadResult { SecureReadStatus::unreadable, std::nullopt };
    storage.backupAnswers = { false, false, false };
    PlanOrderFence fence(storage.bind());
    try {
        settle(fence.load());
        ADD_FAILURE() << "load succeeded";
    } catch (const PlanOrderFenceStateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("plan order fence backup failed"));
    }
    EXPECT_EQ(storage.backups.size(), 3);
    EXPECT_TRUE(storage.diagnostics.isEmpty());
    EXPECT_EQ(storage.removes, 0);

    FenceStorage second;
    second.stored = SecureReadResult { SecureReadStatus::unreadable, std::nullopt };
    second.backupAnswers = { false, true };
    PlanOrderFence retried(second.bind());
    EXPECT_TRUE(settle(retried.load()).isEmpty());
    EXPECT_EQ(second.backups.size(), 2) << "the second attempt's backup was written";
}

TEST(PlanOrderFenceLoadTest, NewerUnreadableSchemaFailsWithoutBackup)
{
    FenceStorage storage;
    storage.storeDocument(documentJson(Json { { fenceKey('1'), recordJson(0) } }, 2));
    PlanOrderFence fence(storage.bind());
    try {
        settle(fence.load());
        ADD_FAILURE() << "load succeeded";
    } catch (const PlanOrderFenceFormatError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("plan order fence document of a newer schema"));
    }
    EXPECT_TRUE(storage.backups.isEmpty());
}

TEST(PlanOrderFenceLoadTest, LoadSeesRestoredFences)
{
    FenceStorage storage;
    storage.storeDocument(documentJson(Json { { fenceKey('1'), recordJson(100) } }));
    storage.candidates = { { text(documentJson(Json { { fenceKey('2'), recordJson(200) } })) } };
    PlanOrderFence fence(storage.bind());
    const auto map = settle(fence.load());
    EXPECT_EQ(map.keys(), (QList<QString> { QString::fromStdString(fenceKey('1')), QString::fromStdString(fenceKey('2')) }));
    EXPECT_EQ(storage.lastRecords().size(), 2u);
}

// --- background merge-restore -------------------------------------------------------------

TEST(PlanOrderFenceMergeTest, RestoresUnsettledFencesAndConsumesTheCandidate)
{
    AppLogCapture logs;
    FenceStorage storage;
    const Json backup { { fenceKey('1'), recordJson(100) }, { fenceKey('2'), recordJson(200) }, { fenceKey('3'), recordJson(300) } };
    storage.candidates = { { text(documentJson(backup)) } };
    storage.settled.insert(QString::fromStdString(fenceKey('1')), 100); // cleared at its creation time
    storage.settled.insert(QString::fromStdString(fenceKey('2')), 199); // settled before this copy was made
    PlanOrderFence fence(storage.bind());
    Future<void> done = fence.backgroundMergeRestore();
    ASSERT_TRUE(done.isReady());
    EXPECT_FALSE(done.hasError());

    ASSERT_EQ(storage.writes.size(), 1);
    const Json records = storage.lastRecords();
    EXPECT_FALSE(records.contains(fenceKey('1')));
    EXPECT_EQ(records.at(fenceKey('2')), recordJson(200));
    EXPECT_EQ(records.at(fenceKey('3')), recordJson(300));
    EXPECT_EQ(storage.writes.last().at("version"), 1);
    EXPECT_EQ(storage.accepted.size(), 1) << "the settled fence counts as safe, so the candidate goes";
    ASSERT_EQ(storage.diagnostics.size(), 1);
    EXPECT_EQ(storage.diagnostics.front().first, QStringLiteral("plan_fence_merged"));
    EXPECT_EQ(storage.diagnostics.front().second, (Json { { "merged", 2 } }));
    EXPECT_TRUE(logs.startingWith(QStringLiteral("[PlanOrderFence]")).isEmpty()) << logs.dump().toStdString();
}

TEST(PlanOrderFenceMergeTest, LaterCopyOfAKeyWinsAndStoredFencesAreNotReplaced)
{
    FenceStorage storage;
    storage.storeDocument(documentJson(Json { { fenceKey('9'), recordJson(50, "stored-attempt-000001") } }));
    const Json older { { fenceKey('1'), recordJson(100, "older-attempt-000001") }, { fenceKey('9'), recordJson(900) } };
    const Json newer { { fenceKey('1'), recordJson(150, "newer-attempt-000001") } };
    const Json sameTime { { fenceKey('1'), recordJson(150, "late-attempt-0000001") } };
    storage.candidates = { { text(documentJson(older)) }, { text(documentJson(newer)) }, { text(documentJson(sameTime)) } };
    PlanOrderFence fence(storage.bind());
    fence.backgroundMergeRestore();

    const Json records = storage.lastRecords();
    EXPECT_EQ(records.at(fenceKey('1')).at("attempt_id"), "newer-attempt-000001") << "greatest time; the first seen on a tie";
    EXPECT_EQ(records.at(fenceKey('9')).at("attempt_id"), "stored-attempt-000001");
    EXPECT_EQ(storage.accepted.size(), 3) << "every key of every candidate is now in the store";
    ASSERT_EQ(storage.diagnostics.size(), 3);
    EXPECT_EQ(storage.diagnostics.at(0).second, (Json { { "merged", 0 } }));
    EXPECT_EQ(storage.diagnostics.at(1).second, (Json { { "merged", 1 } }));
}

TEST(PlanOrderFenceMergeTest, FullStoreAddsNothingAndKeepsTheCandidate)
{
    FenceStorage storage;
    Json full = Json::object();
    for (int i = 0; i < 256; ++i) {
        char key[65];
        std::snprintf(key, sizeof key, "%064x", i);
        full[key] = recordJson(1000 + i);
    }
    storage.storeDocument(documentJson(full));
    storage.candidates = { { text(documentJson(Json { { std::string(64, 'f'), recordJson(99999) } })) } };
    PlanOrderFence fence(storage.bind());
    fence.backgroundMergeRestore();
    EXPECT_TRUE(storage.writes.isEmpty());
    EXPECT_TRUE(storage.accepted.isEmpty());
    EXPECT_TRUE(storage.diagnostics.isEmpty());
}

TEST(PlanOrderFenceMergeTest, RestoresNewestFirstUpToTheLimit)
{
    FenceStorage storage;
    Json stored = Json::object();
    for (int i = 0; i < 255; ++i) {
        char key[65];
        std::snprintf(key, sizeof key, "%064x", i);
        stored[key] = recordJson(1000 + i);
    }
    storage.storeDocument(documentJson(stored));
    const Json backup { { fenceKey('b'), recordJson(500) }, { fenceKey('c'), recordJson(700) }, { fenceKey('d'), recordJson(600) } };
    storage.candidates = { { text(documentJson(backup)) } };
    PlanOrderFence fence(storage.bind());
    fence.backgroundMergeRestore();
    const Json records = storage.lastRecords();
    EXPECT_EQ(records.size(), 256u);
    EXPECT_TRUE(records.contains(fenceKey('c'))) << "the newest restorable fence takes the last place";
    EXPECT_FALSE(records.contains(fenceKey('d')));
    EXPECT_TRUE(storage.accepted.isEmpty()) << "two of its fences are neither stored nor settled";
}

TEST(PlanOrderFenceMergeTest, FailuresAreLoggedAndNothingIsConsumedUnsafely)
{
    const Json backup { { fenceKey('1'), recordJson(100) } };
    {
        AppLogCapture logs;
        FenceStorage storage;
        storage.failWrites = true;
        storage.candidates = { { text(documentJson(backup)) } };
        PlanOrderFence fence(storage.bind());
        Future<void> done = fence.backgroundMergeRestore();
        EXPECT_TRUE(done.isReady() && !done.hasError());
        EXPECT_TRUE(storage.accepted.isEmpty()) << "a failed write consumes no candidate";
        EXPECT_EQ(logs.startingWith(QStringLiteral("[PlanOrderFence] Merge-restore write failed: ")).size(), 1)
            << logs.dump().toStdString();
        EXPECT_TRUE(logs.contains(QStringLiteral("disk full")));
    }
    {
        AppLogCapture logs;
        FenceStorage storage;
        storage.candidates = { { text(documentJson(backup)), FenceStorage::Accept::fails },
            { text(documentJson(backup)) + QLatin1Char(' '), FenceStorage::Accept::yes } };
        PlanOrderFence fence(storage.bind());
        fence.backgroundMergeRestore();
        EXPECT_EQ(logs.startingWith(QStringLiteral("[PlanOrderFence] Merge-restore consume failed: ")).size(), 1)
            << logs.dump().toStdString();
        EXPECT_EQ(storage.accepted.size(), 1) << "the next candidate is still consumed";
        EXPECT_EQ(storage.diagnostics.size(), 1);
    }
    {
        AppLogCapture logs;
        FenceStorage storage;
        storage.candidatesError = std::make_exception_ptr(std::runtime_error("record unreadable"));
        PlanOrderFence fence(storage.bind());
        fence.backgroundMergeRestore();
        EXPECT_EQ(logs.startingWith(QStringLiteral("[PlanOrderFence] Backup lookup failed: ")).size(), 1) << logs.dump().toStdString();
        EXPECT_TRUE(storage.writes.isEmpty());
        EXPECT_EQ(storage.removes, 0);
    }
}

TEST(PlanOrderFenceMergeTest, IncompleteNewerBackupIsRestoredButKept)
{
    FenceStorage storage;
    const Json backup { { fenceKey('1'), recordJson(100) }, { fenceKey('2'), recordJson(0) } };
    storage.candidates = { { text(documentJson(backup, 2)) } };
    PlanOrderFence fence(storage.bind());
    fence.backgroundMergeRestore();
    EXPECT_TRUE(storage.lastRecords().contains(fenceKey('1')));
    EXPECT_TRUE(storage.accepted.isEmpty()) << "an entry this version cannot read stays in the backup";
}

TEST(PlanOrderFenceMergeTest, LeavesUnreadableAndForeignDocumentsAlone)
{
    const QString candidate = text(documentJson(Json { { fenceKey('1'), recordJson(100) } }));
    struct Case {
        const char* name;
        SecureReadResult stored;
    };
    const std::vector<Case> cases {
        { "does not decrypt", SecureReadResult { SecureReadStatus::unreadable, std::nullopt } },
        { "not an object", SecureReadResult { SecureReadStatus::value, QStringLiteral("[1]") } },
        { "invalid document", SecureReadResult { SecureReadStatus::value, text(documentJson(Json::array())) } },
        { "newer unreadable", SecureReadResult { SecureReadStatus::value, text(documentJson(Json { { "x", 1 } }, 4)) } },
    };
    for (const Case& c : cases) {
        FenceStorage storage;
        storage.stored = c.stored;
        storage.candidates = { { candidate } };
        PlanOrderFence fence(storage.bind());
        fence.backgroundMergeRestore();
        EXPECT_EQ(storage.candidateLookups, 0) << c.name;
        EXPECT_TRUE(storage.writes.isEmpty()) << c.name;
        EXPECT_TRUE(storage.backups.isEmpty()) << c.name << ": repair is left to the next operation's load";
    }
}

TEST(PlanOrderFenceMergeTest, StorageNotReadyIsLoggedAndNotPassedOn)
{
    AppLogCapture logs;
    FenceStorage storage;
    storage.readyError = std::make_exception_ptr(AppError(QStringLiteral("storage_locked"), QStringLiteral("key locked")));
    storage.candidates = { { text(documentJson(Json { { fenceKey('1'), recordJson(100) } })) } };
    PlanOrderFence fence(storage.bind());
    Future<void> done = fence.backgroundMergeRestore();
    ASSERT_TRUE(done.isReady());
    EXPECT_FALSE(done.hasError());
    EXPECT_EQ(storage.candidateLookups, 0);
    const QStringList lines = logs.startingWith(QStringLiteral("[PlanOrderFence] Background merge-restore skipped: "));
    ASSERT_EQ(lines.size(), 1) << logs.dump().toStdString();
    EXPECT_TRUE(lines.front().contains(QStringLiteral("key locked")));
}

TEST(PlanOrderFenceMergeTest, OtherOperationsWaitForTheMergeInTheSerialSection)
{
    FenceStorage storage;
    storage.pendingCandidates.emplace();
    storage.candidates = { { text(documentJson(Json { { fenceKey('1'), recordJson(100) } })) } };
    PlanOrderFence fence(storage.bind());
    Future<void> merge = fence.backgroundMergeRestore();
    EXPECT_TRUE(fence.serialSectionHeld());

    QStringList seen;
    std::function<QCoro::Task<int>()> operation = [&]() -> QCoro::Task<int> {
        seen.append(QStringLiteral("operation"));
        const auto map = co_await fence.load();
        co_return static_cast<int>(map.size());
    };
    Future<int> next = toFuture(fence.runSerial<int>(operation));
    EXPECT_TRUE(seen.isEmpty()) << "the operation started inside the merge's section";

    storage.pendingCandidates->complete(storage.recoveryCandidates());
    storage.pendingCandidates.reset();
    ASSERT_TRUE(merge.isReady());
    ASSERT_TRUE(next.isReady());
    EXPECT_EQ(seen, QStringList { QStringLiteral("operation") });
    EXPECT_EQ(next.result(), 1) << "the operation read what the merge wrote";
    EXPECT_FALSE(fence.serialSectionHeld());
}

} // namespace
