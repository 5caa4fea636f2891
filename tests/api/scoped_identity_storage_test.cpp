#include "app/api/api_errors.h"
#include "app/api/client_mutation_journal.h"
#include "app/api/scoped_identity_storage.h"
#include "app/api/secure_storage_access.h"
#include "app/storage/secure/identity_journal_rules.h"
#include "tests/storage/secure/secure_storage_rig.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_secure_storage.h"

#include <gtest/gtest.h>

namespace {

using namespace ScopedIdentityStorage;

const QString kScopedIdentityStorageTestSlot = QStringLiteral("security_client_mutation_operations");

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
    const Json stored = storage.storedJson(kScopedIdentityStorageTestSlot).value_or(Json());
    const std::string key = IdentityJournalRules::scopeKey(QStringLiteral("T1"), QStringLiteral("dev-1")).toStdString();
    EXPECT_EQ(key, "[\"T1\",\"dev-1\"]");
    EXPECT_EQ(stored["storage_version"], 2);
    EXPECT_EQ(stored["entries"][key]["airport"], "T1");
    EXPECT_EQ(stored["entries"][key]["device"], "dev-1");
    EXPECT_EQ(stored["entries"][key]["operations"][r.requestFingerprint.toStdString()], r.toJson());
    EXPECT_EQ(storage.superseded, QStringList { kScopedIdentityStorageTestSlot });
    // Removing the only operation deletes the name.
    run(journal.remove(r));
    EXPECT_FALSE(storage.contains(kScopedIdentityStorageTestSlot));
}

TEST_F(ScopedIdentityStorageTest, TheOlderSingleRecordFormIsReadAndRewritten)
{
    const PendingClientMutation first = record();
    storage.putJson(kScopedIdentityStorageTestSlot,
        Json {
            { "airport", "T1" }, { "device", "dev-1" }, { "operations", { { first.requestFingerprint.toStdString(), first.toJson() } } } });
    EXPECT_EQ(run(journal.readAll()).size(), 1);
    run(journal.store(record("user.redeem", Json { { "code", "x" } })));
    const Json stored = storage.storedJson(kScopedIdentityStorageTestSlot).value_or(Json());
    EXPECT_EQ(stored["storage_version"], 2);
    EXPECT_EQ(stored["entries"]["[\"T1\",\"dev-1\"]"]["operations"].size(), 2u);
}

TEST_F(ScopedIdentityStorageTest, AnotherVersionFailsEveryReadAndWrite)
{
    storage.checksJournals = false; // the reader's own refusals, past a store that let these through
    storage.putJson(kScopedIdentityStorageTestSlot, Json { { "storage_version", 3 }, { "entries", Json::object() } });
    try {
        run(journal.readAll());
        ADD_FAILURE();
    } catch (const ApiStateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("unknown identity storage version"));
    }
    EXPECT_THROW(run(journal.store(record())), ApiStateError);
    storage.putJson(kScopedIdentityStorageTestSlot, Json { { "airport", "" }, { "device", "dev-1" } });
    try {
        run(journal.readAll());
        ADD_FAILURE();
    } catch (const ApiStateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("scoped identity storage malformed"));
    }
}

TEST_F(ScopedIdentityStorageTest, UndecodableOperationsAreSkippedAndKept)
{
    storage.checksJournals = false; // the reader's own skip, past a store that let this through
    const PendingClientMutation good = record();
    Json bad = record("user.redeem", Json { { "code", "y" } }).toJson();
    storage.putJson(kScopedIdentityStorageTestSlot,
        Json { { "storage_version", 2 },
            { "entries",
                { { "[\"T1\",\"dev-1\"]",
                    { { "airport", "T1" }, { "device", "dev-1" },
                        { "operations",
                            { { good.requestFingerprint.toStdString(), good.toJson() }, { "not-its-fingerprint", bad } } } } } } } });
    EXPECT_EQ(run(journal.readAll()).keys(), QStringList { good.requestFingerprint });
    EXPECT_EQ(storage.notes, QStringList { QStringLiteral("skip[security_client_mutation_operations]=undecodable_operation") });
    run(journal.store(record("user.redeem", Json { { "code", "z" } })));
    const Json ops = storage.storedJson(kScopedIdentityStorageTestSlot).value()["entries"]["[\"T1\",\"dev-1\"]"]["operations"];
    EXPECT_TRUE(ops.contains("not-its-fingerprint"));
    EXPECT_EQ(ops.size(), 3u);
}

TEST_F(ScopedIdentityStorageTest, AWriterThatKeepsChangingTheSlotFailsTheWriteAfterFourAttempts)
{
    int writes = 0;
    storage.beforeCompare = [&] {
        storage.putJson(kScopedIdentityStorageTestSlot, Json { { "storage_version", 2 }, { "entries", { { "x", ++writes } } } });
    };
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
        storage.putJson(kScopedIdentityStorageTestSlot,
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
                     kScopedIdentityStorageTestSlot, QStringLiteral("T1"), QStringLiteral("dev-1"),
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
}

// Stored copies compare as the same journal whatever order their members were written in.
TEST(JsonDeepEquals, MembersInAnyOrderElementsInTheirOwn)
{
    EXPECT_TRUE(jsonDeepEquals(Json { { "a", 1 }, { "b", { 1, 2 } } }, Json { { "b", { 1, 2 } }, { "a", 1 } }));
    EXPECT_FALSE(jsonDeepEquals(Json { { "b", { 1, 2 } } }, Json { { "b", { 2, 1 } } }));
    EXPECT_FALSE(jsonDeepEquals(Json { { "a", 1 } }, Json { { "a", 1 }, { "b", 2 } }));
    EXPECT_TRUE(jsonDeepEquals(std::optional<Json>(), std::optional<Json>()));
    EXPECT_FALSE(jsonDeepEquals(std::optional<Json>(Json::object()), std::optional<Json>()));
}

// The same journals over the real secure storage (a preferences file in a temporary directory):
// what they commit is sealed on disk, survives the next run, and a compare against an outdated
// copy writes nothing.
class IdentityJournalOnSecureStorageTest : public SecureStorageTest {
protected:
    template <typename T> T finish(QCoro::Task<T> task) { return settle(toFuture(std::move(task))); }
};

TEST_F(IdentityJournalOnSecureStorageTest, ACommittedOperationIsSealedAndReadByTheNextRun)
{
    const std::unique_ptr<SecureStorageAccess> first = SecureStorageAccess::forwardingTo(rig.startReady());
    const PendingClientMutation placed = record("plan.order", Json { { "plan_id", 1 } }, nowSeconds());
    {
        ClientMutationJournal journal(*first, QStringLiteral("T1"), QStringLiteral("dev-1"));
        finish(journal.store(placed));
    }
    const std::optional<QString> sealed = fileText("secure_security_client_mutation_operations");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_TRUE(sealed->startsWith(QStringLiteral("ENCv3:")));
    EXPECT_FALSE(sealed->contains(QStringLiteral("plan.order")));
    EXPECT_FALSE(sealed->contains(placed.requestFingerprint));

    const std::unique_ptr<SecureStorageAccess> next = SecureStorageAccess::forwardingTo(rig.restart());
    ClientMutationJournal journal(*next, QStringLiteral("T1"), QStringLiteral("dev-1"));
    const QMap<QString, PendingClientMutation> read = finish(journal.readAll());
    ASSERT_EQ(read.size(), 1);
    EXPECT_EQ(read.first().toJson(), placed.toJson());
    // Removing the last operation removes the entry from the file.
    finish(journal.remove(placed));
    EXPECT_FALSE(file().contains("secure_security_client_mutation_operations"));
}

TEST_F(IdentityJournalOnSecureStorageTest, ACompareAgainstAnOutdatedCopyWritesNothing)
{
    const std::unique_ptr<SecureStorageAccess> storage = SecureStorageAccess::forwardingTo(rig.startReady());
    const Json kept { { "storage_version", 2 },
        { "entries",
            { { "[\"T1\",\"dev-1\"]",
                { { "airport", "T1" }, { "device", "dev-1" }, { "operations", { { "a", { { "operation_created_at", 1 } } } } } } } } } };
    EXPECT_TRUE(finish(ScopedIdentityStorage::commitIdentitySlot(kScopedIdentityStorageTestSlot, kept, true, std::nullopt, *storage)));
    const std::optional<QString> before = fileText("secure_security_client_mutation_operations");
    ASSERT_TRUE(before.has_value());

    Json other = kept;
    other["entries"]["[\"T1\",\"dev-1\"]"]["operations"] = Json { { "b", { { "operation_created_at", 2 } } } };
    // The writer believes the slot empty; it holds kept.
    EXPECT_FALSE(finish(ScopedIdentityStorage::commitIdentitySlot(kScopedIdentityStorageTestSlot, other, true, std::nullopt, *storage)));
    EXPECT_EQ(fileText("secure_security_client_mutation_operations"), before);
    EXPECT_EQ(finish(storage->readIdentitySlot(kScopedIdentityStorageTestSlot)), kept);
    // Against the copy it holds, the same write goes through.
    EXPECT_TRUE(finish(ScopedIdentityStorage::commitIdentitySlot(kScopedIdentityStorageTestSlot, other, true, kept, *storage)));
    EXPECT_EQ(finish(storage->readIdentitySlot(kScopedIdentityStorageTestSlot)), other);
}

} // namespace
