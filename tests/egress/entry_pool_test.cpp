#include "app/runtime/app_error.h"
#include "tests/egress/entry_pool_fixture.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QHash>

#include <stdexcept>

namespace {

using namespace entry_pool_fixture;

TEST_F(EntryPoolTest, RestoresAFreshRecordOfTheCurrentScope)
{
    store(recordText(kScope42, snapshotBody(kNowMs - 3600000)));
    restore();
    EXPECT_EQ(reads, QStringList { kRecord });
    ASSERT_TRUE(pool->snapshot());
    EXPECT_EQ(pool->scope(), kScope42);
    EXPECT_EQ(pool->snapshot()->version, QStringLiteral("v7"));
    const QList<EntryCandidate> members = pool->state().membersOf(QStringLiteral("pool-a"));
    ASSERT_EQ(members.size(), 2);
    EXPECT_EQ(members.at(0).text(), QStringLiteral("EntryCandidate(10.0.0.2:0,p=5)"));
    EXPECT_EQ(pool->state().policy().backoffMs, (QList<qint64> { 1000, 2000 }));
    EXPECT_EQ(pool->state().policy().failbackSuccesses, 2);
    EXPECT_TRUE(pool->cacheRestored());
    EXPECT_TRUE(removes.isEmpty()) << "a restored record is not touched";
    EXPECT_EQ(logs.startingWith(QStringLiteral("[EntryPool] restored 1 pools / 1 hosts from cache")).size(), 1)
        << logs.dump().toStdString();
    EXPECT_EQ(pool->knownVersion(), QStringLiteral("v7"));

    // Done: the next call is ready at once and reads nothing.
    restore();
    EXPECT_EQ(reads.size(), 1);
}

TEST_F(EntryPoolTest, SevenDaysIsTheOldestUsableRecord)
{
    struct Case {
        const char* name;
        Json body;
        bool installed;
    };
    Json noFetchedAt = snapshotBody(0);
    noFetchedAt.erase("fetched_at");
    const std::vector<Case> cases {
        { "exactly 7 days", snapshotBody(kNowMs - kSevenDaysMs), true },
        { "7 days and 1 s", snapshotBody(kNowMs - kSevenDaysMs - 1000), false },
        { "no fetched_at", noFetchedAt, false },
    };
    for (const Case& c : cases) {
        ++generation; // a fresh scope for each case
        logs.clear();
        removes.clear();
        store(recordText(kScope42, c.body));
        restore();
        EXPECT_EQ(pool->snapshot().has_value(), c.installed) << c.name;
        EXPECT_EQ(removes, c.installed ? QStringList() : QStringList { kRecord }) << c.name;
        EXPECT_EQ(logs.startingWith(QStringLiteral("[EntryPool] cached candidate set expired (older than 7d) — discarded")).size(),
            c.installed ? 0 : 1)
            << c.name;
    }
}

TEST_F(EntryPoolTest, UnusableRecordsAreDeletedAndForeignOnesKept)
{
    Json noVersion = snapshotBody(kNowMs);
    noVersion.erase("version");
    struct Case {
        const char* name;
        QString text;
        bool deleted;
    };
    const std::vector<Case> cases {
        { "another account's record", recordText(QStringLiteral("[\"AIRPORT_X\",\"other\"]"), snapshotBody(kNowMs)), false },
        { "not JSON", QStringLiteral("{\"scope\":"), false },
        { "not an object", QStringLiteral("[1,2]"), false },
        { "no scope", compactJsonText(Json { { "snapshot", snapshotBody(kNowMs) } }), false },
        { "empty", QString(), false },
        { "snapshot not an object", compactJsonText(Json { { "scope", kScope42.toStdString() }, { "snapshot", "x" } }), true },
        { "snapshot rejected", recordText(kScope42, noVersion), true },
    };
    for (const Case& c : cases) {
        ++generation;
        logs.clear();
        removes.clear();
        store(c.text);
        restore();
        EXPECT_FALSE(pool->snapshot()) << c.name;
        EXPECT_EQ(removes.size(), c.deleted ? 1 : 0) << c.name;
        EXPECT_FALSE(logs.contains(QStringLiteral("expired"))) << c.name;
        EXPECT_TRUE(pool->cacheRestored()) << c.name;
    }
}

TEST_F(EntryPoolTest, PreSchemaRecordIsUsedButItsVersionIsNotKnown)
{
    store(recordText(kScope42, snapshotBody(kNowMs, std::nullopt)));
    restore();
    ASSERT_TRUE(pool->snapshot());
    EXPECT_EQ(lanes, (QStringList { QStringLiteral("lanes_absent -"), QStringLiteral("lanes_cache_pre_schema - persist") }));
    EXPECT_EQ(pool->knownVersion(), QString());
    EXPECT_TRUE(pool->usableSnapshot());
}

TEST_F(EntryPoolTest, RecordSizeIsCountedInUtf8Bytes)
{
    const QString base = recordText(kScope42, snapshotBody(kNowMs));
    // A padding key at the end of the record: the limit counts UTF-8 bytes, so two-byte
    // characters reach it at half as many UTF-16 units.
    const QString head = base.left(base.size() - 1) + QStringLiteral(",\"pad\":\"");
    const QString tail = QStringLiteral("\"}");
    const qint64 room = 33558528 - head.toUtf8().size() - tail.toUtf8().size();
    const QString exact = head + QString(room / 2, QChar(0x00E9)) + QString(room % 2, QLatin1Char('a')) + tail;
    ASSERT_EQ(exact.toUtf8().size(), 33558528);
    store(exact);
    restore();
    EXPECT_TRUE(pool->snapshot()) << "a record of exactly the limit is read";

    ++generation;
    store(exact.left(exact.size() - 2) + QStringLiteral("a\"}"));
    ASSERT_EQ(stored.value(kRecord).toUtf8().size(), 33558529);
    restore();
    EXPECT_FALSE(pool->snapshot());
    EXPECT_TRUE(removes.isEmpty()) << "an oversized record is not read, and not deleted either";
}

TEST_F(EntryPoolTest, ConcurrentCallersJoinOneRestore)
{
    store(recordText(kScope42, snapshotBody(kNowMs)));
    pendingRead.emplace();
    Future<void> first = pool->ensureCacheRestored();
    Future<void> second = pool->ensureCacheRestored();
    EXPECT_FALSE(first.isReady());
    EXPECT_TRUE(first.sameAs(second));
    EXPECT_EQ(reads.size(), 1);
    EXPECT_FALSE(pool->cacheRestored());

    pendingRead->complete(stored.value(kRecord));
    ASSERT_TRUE(first.isReady());
    EXPECT_TRUE(pool->cacheRestored());
    EXPECT_TRUE(pool->snapshot());
    EXPECT_TRUE(pool->ensureCacheRestored().isReady());
    EXPECT_EQ(reads.size(), 1);
}

TEST_F(EntryPoolTest, ScopeChangeDuringTheReadDropsItsResult)
{
    store(recordText(kScope42, snapshotBody(kNowMs)));
    pendingRead.emplace();
    Future<void> first = pool->ensureCacheRestored();
    const int epoch = pool->scopeGeneration();

    accountId = QStringLiteral("user-7");
    pendingRead->complete(stored.value(kRecord));
    pendingRead.reset();
    ASSERT_TRUE(first.isReady());
    EXPECT_FALSE(pool->snapshot()) << "the old account's set must not reach the new scope";
    EXPECT_GT(pool->scopeGeneration(), epoch);
    EXPECT_FALSE(pool->cacheRestored()) << "the new scope has not been restored yet";
    EXPECT_TRUE(removes.isEmpty());

    restore();
    EXPECT_EQ(reads.size(), 2) << "the new scope reads again";
    EXPECT_FALSE(pool->snapshot()) << "the record belongs to account 42";
}

TEST_F(EntryPoolTest, SessionGenerationChangeResetsTheRestoredState)
{
    store(recordText(kScope42, snapshotBody(kNowMs)));
    restore();
    ASSERT_TRUE(pool->snapshot());
    ++generation;
    pool->checkScope();
    EXPECT_FALSE(pool->snapshot());
    EXPECT_TRUE(pool->state().membersOf(QStringLiteral("pool-a")).isEmpty());
    EXPECT_EQ(pool->state().policy(), EntryFailbackPolicy());
    EXPECT_FALSE(pool->cacheRestored());
}

TEST_F(EntryPoolTest, DisabledPoolReadsButInstallsNothing)
{
    store(recordText(kScope42, snapshotBody(kNowMs)));
    selection = Json { { "decision", "use_v2" }, { "authenticated_read_actions", { "entry.pool" } } };
    restore();
    EXPECT_FALSE(pool->snapshot());
    EXPECT_TRUE(removes.isEmpty());
    EXPECT_TRUE(pool->cacheRestored());
}

TEST_F(EntryPoolTest, SelectionWithoutThePoolDropsHeldSnapshotAndRecord)
{
    store(recordText(kScope42, snapshotBody(kNowMs)));
    selection = enabledSelection();
    restore();
    ASSERT_TRUE(pool->snapshot());

    selection.reset(); // not loaded: nothing is dropped
    pool->checkScope();
    EXPECT_TRUE(pool->snapshot());
    EXPECT_TRUE(removes.isEmpty());

    selection = Json { { "decision", "use_v3" }, { "authenticated_read_actions", { "user.info" } } };
    pool->checkScope();
    EXPECT_FALSE(pool->snapshot());
    EXPECT_EQ(removes, QStringList { kRecord });
    EXPECT_FALSE(stored.contains(kRecord));
}

TEST_F(EntryPoolTest, PoolEnabledNeedsGeneration3AndAnEntryRead)
{
    struct Case {
        std::optional<Json> selection;
        std::optional<QString> operation;
        bool enabled;
    };
    const std::vector<Case> cases {
        { enabledSelection(), std::nullopt, true },
        { Json { { "decision", "use_v3" }, { "authenticated_read_actions", { "entry.pool" } } }, std::nullopt, true },
        { enabledSelection(), QStringLiteral("entry.pool"), false },
        { enabledSelection(), QStringLiteral("user.info"), true },
        { Json { { "decision", "use_v3" }, { "authenticated_read_actions", "entry.pool" } }, std::nullopt, false },
        { Json { { "decision", "use_v3" } }, std::nullopt, false },
        { Json { { "decision", "use_v2" }, { "authenticated_read_actions", { "entry.pool" } } }, std::nullopt, false },
        { std::nullopt, std::nullopt, false },
    };
    for (const Case& c : cases) {
        selection = c.selection;
        EXPECT_EQ(pool->poolEnabled(c.operation), c.enabled) << (c.selection ? c.selection->dump() : std::string("none"));
    }
}

TEST_F(EntryPoolTest, StorageFailuresAreLoggedNotPassedOn)
{
    readError = std::make_exception_ptr(AppError(QStringLiteral("state_error"), QStringLiteral("store closed")));
    restore();
    EXPECT_EQ(logs.startingWith(QStringLiteral("[EntryPool] cache restore failed: ")).size(), 1) << logs.dump().toStdString();
    EXPECT_TRUE(logs.contains(QStringLiteral("store closed")));
    EXPECT_FALSE(pool->snapshot());

    ++generation;
    readError = nullptr;
    removeError = std::make_exception_ptr(std::runtime_error("delete refused"));
    store(recordText(kScope42, snapshotBody(kNowMs - kSevenDaysMs - 1000)));
    restore();
    EXPECT_EQ(removes.size(), 1);
    EXPECT_EQ(logs.startingWith(QStringLiteral("[EntryPool] cache operation failed: ")).size(), 1) << logs.dump().toStdString();

    // The chain goes on after a failed operation.
    removeError = nullptr;
    bool ran = false;
    Future<void> next = pool->enqueueCacheOp([&ran]() -> QCoro::Task<void> {
        ran = true;
        co_return;
    });
    EXPECT_TRUE(next.isReady());
    EXPECT_TRUE(ran);
}

TEST_F(EntryPoolTest, DeletionQueuedForOneScopeIsSkippedAfterAScopeChange)
{
    bool release = false;
    Completer<void> gate;
    pool->enqueueCacheOp([&gate, &release]() -> QCoro::Task<void> {
        co_await gate.future();
        release = true;
    });
    store(recordText(kScope42, snapshotBody(kNowMs - kSevenDaysMs - 1000)));
    restore();
    EXPECT_TRUE(removes.isEmpty()) << "the deletion waits for the operation queued before it";

    accountId = QStringLiteral("user-7");
    gate.complete();
    EXPECT_TRUE(release);
    EXPECT_TRUE(removes.isEmpty()) << "the record is no longer the current scope's to delete";
}

TEST_F(EntryPoolTest, NoAccountMeansNoScopeAndNothingRestored)
{
    accountId.reset();
    store(recordText(kScope42, snapshotBody(kNowMs)));
    restore();
    EXPECT_FALSE(pool->scope());
    EXPECT_FALSE(pool->snapshot());
    EXPECT_FALSE(pool->usableSnapshot());
}

TEST_F(EntryPoolTest, VersionSignalIsSubscribedOnceAndRechecksForNewerVersions)
{
    EXPECT_FALSE(pool->versionSignalSubscribed());
    EXPECT_FALSE(signal.hasListeners());
    pool->subscribeVersionSignal();
    pool->subscribeVersionSignal();
    EXPECT_TRUE(pool->versionSignalSubscribed());
    EXPECT_TRUE(signal.hasListeners());

    store(recordText(kScope42, snapshotBody(kNowMs)));
    restore();
    signal.publish(QStringLiteral("v7"));
    EXPECT_EQ(queries.count("entry.pool.page"), 0) << "the held version is not news";
    signal.publish(QStringLiteral("v8"));
    EXPECT_EQ(queries.count("entry.pool.page"), 1) << "a newer set is fetched";

    pool.reset();
    EXPECT_FALSE(signal.hasListeners()) << "the subscription ends with the pool";
}

} // namespace
