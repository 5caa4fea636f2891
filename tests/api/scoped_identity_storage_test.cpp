#include "app/api/api_errors.h"
#include "app/api/client_mutation_journal.h"
#include "app/api/scoped_identity_storage.h"
#include "app/platform/crypto.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_secure_storage.h"

#include <gtest/gtest.h>

namespace {

using namespace ScopedIdentityStorage;

const QString kSlot = QStringLiteral("security_client_mutation_operations");

PendingClientMutation record(const char* action = "plan.order", Json params = Json { { "plan_id", 1 } }, qint64 createdAt = 100)
{
    PendingClientMutation r;
    r.airportId = QStringLiteral("T1");
    r.deviceId = QStringLiteral("dev-1");
    r.accountOwner = QStringLiteral("owner-1");
    r.action = QString::fromUtf8(action);
    r.params = params;
    r.sessionBound = true;
    r.operationId = PendingClientMutation::newOperationId();
    r.operationCreatedAt = createdAt;
    r.authorityKeyId = QStringLiteral("k1");
    r.authorityKey = QByteArray(32, 'K');
    r.authoritySessionToken = QStringLiteral("session-1");
    r.requestFingerprint = requestFingerprint(r.accountOwner, r.action, r.airportId, r.deviceId, r.params, true);
    return r;
}

class ScopedIdentityStorageTest : public VirtualTimeTest {
protected:
    template <typename T> T run(QCoro::Task<T> task) { return awaitVirtual(clock(), std::move(task)); }
    ClientMutationJournal journal { storage, QStringLiteral("T1"), QStringLiteral("dev-1") };
    FakeSecureStorage storage;
};

TEST_F(ScopedIdentityStorageTest, StoringIntoAnEmptySlotWritesTheVersion2Form)
{
    const PendingClientMutation r = record();
    run(journal.store(r));
    const Json stored = storage.storedJson(kSlot).value_or(Json());
    const std::string key = scopeKey(QStringLiteral("T1"), QStringLiteral("dev-1")).toStdString();
    EXPECT_EQ(key, "[\"T1\",\"dev-1\"]");
    EXPECT_EQ(stored["storage_version"], 2);
    EXPECT_EQ(stored["entries"][key]["airport"], "T1");
    EXPECT_EQ(stored["entries"][key]["device"], "dev-1");
    EXPECT_EQ(stored["entries"][key]["operations"][r.requestFingerprint.toStdString()], r.toJson());
    EXPECT_EQ(storage.superseded, QStringList { kSlot });
    // Removing the only operation deletes the name.
    run(journal.remove(r));
    EXPECT_FALSE(storage.contains(kSlot));
}

TEST_F(ScopedIdentityStorageTest, TheOlderSingleRecordFormIsReadAndRewritten)
{
    const PendingClientMutation first = record();
    storage.putJson(kSlot,
        Json {
            { "airport", "T1" }, { "device", "dev-1" }, { "operations", { { first.requestFingerprint.toStdString(), first.toJson() } } } });
    EXPECT_EQ(run(journal.readAll()).size(), 1);
    run(journal.store(record("user.redeem", Json { { "code", "x" } })));
    const Json stored = storage.storedJson(kSlot).value_or(Json());
    EXPECT_EQ(stored["storage_version"], 2);
    EXPECT_EQ(stored["entries"]["[\"T1\",\"dev-1\"]"]["operations"].size(), 2u);
}

TEST_F(ScopedIdentityStorageTest, AnotherVersionFailsEveryReadAndWrite)
{
    storage.putJson(kSlot, Json { { "storage_version", 3 }, { "entries", Json::object() } });
    try {
        run(journal.readAll());
        ADD_FAILURE();
    } catch (const ApiStateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("unknown identity storage version"));
    }
    EXPECT_THROW(run(journal.store(record())), ApiStateError);
    storage.putJson(kSlot, Json { { "airport", "" }, { "device", "dev-1" } });
    try {
        run(journal.readAll());
        ADD_FAILURE();
    } catch (const ApiStateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("scoped identity storage malformed"));
    }
}

TEST_F(ScopedIdentityStorageTest, UndecodableOperationsAreSkippedAndKept)
{
    const PendingClientMutation good = record();
    Json bad = record("user.redeem", Json { { "code", "y" } }).toJson();
    storage.putJson(kSlot,
        Json { { "storage_version", 2 },
            { "entries",
                { { "[\"T1\",\"dev-1\"]",
                    { { "airport", "T1" }, { "device", "dev-1" },
                        { "operations",
                            { { good.requestFingerprint.toStdString(), good.toJson() }, { "not-its-fingerprint", bad } } } } } } } });
    EXPECT_EQ(run(journal.readAll()).keys(), QStringList { good.requestFingerprint });
    EXPECT_EQ(storage.notes, QStringList { QStringLiteral("skip[security_client_mutation_operations]=undecodable_operation") });
    run(journal.store(record("user.redeem", Json { { "code", "z" } })));
    const Json ops = storage.storedJson(kSlot).value()["entries"]["[\"T1\",\"dev-1\"]"]["operations"];
    EXPECT_TRUE(ops.contains("not-its-fingerprint"));
    EXPECT_EQ(ops.size(), 3u);
}

TEST_F(ScopedIdentityStorageTest, AWriterThatKeepsChangingTheSlotFailsTheWriteAfterFourAttempts)
{
    int writes = 0;
    storage.beforeCompare = [&] { storage.putJson(kSlot, Json { { "storage_version", 2 }, { "entries", { { "x", ++writes } } } }); };
    try {
        run(journal.store(record()));
        ADD_FAILURE();
    } catch (const ApiStateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("identity storage changed during write"));
    }
    EXPECT_EQ(writes, 4);
}

TEST_F(ScopedIdentityStorageTest, OneConflictIsRetriedFromAFreshRead)
{
    bool once = true;
    const PendingClientMutation other = record("user.redeem", Json { { "code", "o" } });
    storage.beforeCompare = [&] {
        if (!once)
            return;
        once = false;
        storage.putJson(kSlot,
            Json { { "storage_version", 2 },
                { "entries",
                    { { "[\"T1\",\"dev-1\"]",
                        { { "airport", "T1" }, { "device", "dev-1" },
                            { "operations", { { other.requestFingerprint.toStdString(), other.toJson() } } } } } } } });
    };
    run(journal.store(record()));
    EXPECT_EQ(run(journal.readAll()).size(), 2);
}

TEST_F(ScopedIdentityStorageTest, AFailedCommitIsReported)
{
    storage.prefs().failAllWrites = true;
    try {
        run(journal.store(record()));
        ADD_FAILURE();
    } catch (const ApiStateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("identity storage commit failed"));
    }
    EXPECT_GE(storage.reloads, 2);
}

TEST_F(ScopedIdentityStorageTest, AWriteForAnotherScopeIsRefused)
{
    EXPECT_THROW(run(write(
                     kSlot, QStringLiteral("T1"), QStringLiteral("dev-1"),
                     [](const std::optional<Json>&) {
                         return std::optional<Json>(Json { { "airport", "T2" }, { "device", "dev-1" } });
                     },
                     storage)),
        ApiStateError);
    EXPECT_THROW(requireIdentitySlot(QStringLiteral("device_id")), ArgumentError);
}

TEST_F(ScopedIdentityStorageTest, AuthOperationsKeepTheLogoutFlagInStep)
{
    const QString slot = QStringLiteral("security_client_identity_auth_operations");
    const Json logout = Json { { "k", { { "action", "auth.logout" } } } };
    EXPECT_TRUE(run(commitIdentitySlot(slot, logout, false, std::nullopt, storage)));
    EXPECT_TRUE(run(commitIdentitySlot(slot, std::nullopt, false, std::nullopt, storage)));
    ASSERT_EQ(storage.logoutFlagSyncs.size(), 2);
    EXPECT_EQ(storage.logoutFlagSyncs[0], logout);
    EXPECT_FALSE(storage.logoutFlagSyncs[1].has_value());
    EXPECT_TRUE(hasPendingLogout(logout));
    EXPECT_FALSE(hasPendingLogout(Json { { "k", { { "action", "auth.login" } } } }));
}

TEST(IdentityJournalRepair, DropsWhatDoesNotBelong)
{
    const Json op = Json { { "request_fingerprint", "f1" }, { "airport_id", "T1" }, { "device_id", "d1" } };
    const Json wrongDevice = Json { { "request_fingerprint", "f2" }, { "airport_id", "T1" }, { "device_id", "d9" } };
    const Json value = Json { { "storage_version", 2 },
        { "entries",
            { { "[\"T1\",\"d1\"]", { { "airport", "T1" }, { "device", "d1" }, { "operations", { { "f1", op }, { "f2", wrongDevice } } } } },
                { "[\"T1\",\"\"]", { { "airport", "T1" }, { "device", "" }, { "operations", Json::object() } } },
                { "[\"T2\",\"d2\"]", { { "airport", "T2" }, { "device", "d3" } } } } } };
    const auto repair = parseIdentityJournal(QStringLiteral("security_client_mutation_operations"), value);
    ASSERT_TRUE(repair.has_value());
    EXPECT_EQ(repair->reason, QStringLiteral("malformed_entry"));
    EXPECT_EQ(repair->dropped, 3);
    ASSERT_TRUE(repair->repaired.has_value());
    EXPECT_EQ((*repair->repaired)["entries"].size(), 1u);
    EXPECT_EQ((*repair->repaired)["entries"]["[\"T1\",\"d1\"]"]["operations"].size(), 1u);

    EXPECT_FALSE(parseIdentityJournal(QStringLiteral("security_client_mutation_operations"),
        Json { { "storage_version", 2 },
            { "entries", { { "[\"T1\",\"d1\"]", { { "airport", "T1" }, { "device", "d1" }, { "operations", { { "f1", op } } } } } } } })
                     .has_value());
    EXPECT_EQ(parseIdentityJournal(QStringLiteral("security_client_identity_key_bundle"), Json { { "storage_version", 9 } })->reason,
        QStringLiteral("unknown_version"));
    EXPECT_EQ(parseIdentityJournal(QStringLiteral("security_client_identity_pending_operation"), Json { { "airport_id", "T1" } })->reason,
        QStringLiteral("malformed_root"));

    // An auth operation whose key is not the hash of its own scope goes.
    const QString good = Crypto::hex(Crypto::sha256(QByteArrayLiteral("[\"T1\",\"d1\"]")));
    const Json entry = Json { { "id", "1" }, { "key_id", "k" }, { "airport", "T1" }, { "device", "d1" }, { "action", "auth.logout" } };
    const auto auth = parseIdentityJournal(QStringLiteral("security_client_identity_auth_operations"),
        Json { { good.toStdString(), entry }, { std::string(64, 'a'), entry } });
    ASSERT_TRUE(auth.has_value());
    EXPECT_EQ(auth->reason, QStringLiteral("malformed_entry"));
    EXPECT_EQ(auth->dropped, 1);
    EXPECT_TRUE(auth->repaired->contains(good.toStdString()));
}

TEST(IdentityJournalMerge, OlderOperationsComeBackWhileTheyAreYoungEnough)
{
    const qint64 now = 1000000;
    auto op = [](qint64 created) { return Json { { "operation_created_at", created } }; };
    const Json current = Json { { "storage_version", 2 },
        { "entries", { { "[\"T1\",\"d1\"]", { { "airport", "T1" }, { "device", "d1" }, { "operations", { { "a", op(now) } } } } } } } };
    const Json older = Json { { "airport", "T1" }, { "device", "d1" },
        { "operations", { { "a", op(1) }, { "b", op(now - 604800) }, { "c", op(now - 604801) }, { "d", Json { { "x", 1 } } } } } };
    const Merge m = mergeIdentityOperationJournals(current, older, 604800, now);
    EXPECT_EQ(m.mergedCount, 1);
    EXPECT_EQ(m.droppedOld, 2);
    const Json ops = (*m.merged)["entries"]["[\"T1\",\"d1\"]"]["operations"];
    EXPECT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops["a"]["operation_created_at"], now);
    EXPECT_TRUE(ops.contains("b"));
    EXPECT_FALSE(mergeIdentityOperationJournals(std::nullopt, std::nullopt, 604800, now).merged.has_value());
    EXPECT_TRUE(jsonDeepEquals(Json { { "a", 1 }, { "b", { 1, 2 } } }, Json { { "b", { 1, 2 } }, { "a", 1 } }));
    EXPECT_FALSE(jsonDeepEquals(Json { { "b", { 1, 2 } } }, Json { { "b", { 2, 1 } } }));
}

} // namespace
