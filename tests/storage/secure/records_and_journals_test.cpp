// The pure rules: how quarantine records merge, and the identity journals' check and merge.

#include "app/platform/crypto.h"
#include "app/storage/secure/identity_journal_rules.h"
#include "app/storage/secure/quarantine_records.h"

#include <gtest/gtest.h>

namespace {

const QuarantineRecords::StoreFacts kFacts { 1772366400, QStringLiteral("legacy_full"), QStringLiteral("bare") };

Json rebuild(const std::optional<Json>& existing, const QString& name, const QString& raw, qint64 now)
{
    return QuarantineRecords::build(
        existing, name, Json(raw.toStdString()), QStringLiteral("decrypt_failed"), {}, true, { now, kFacts.modeText, kFacts.hostClass });
}

TEST(QuarantineRecordBuild, ANewRecordDescribesTheRawValue)
{
    const Json record = QuarantineRecords::build(std::nullopt, QStringLiteral("user_id"), Json(17),
        QStringLiteral("overwritten_unreadable"), { QStringLiteral("0a0b0c0d") }, true, kFacts);
    EXPECT_EQ(record,
        (Json { { "version", 1 }, { "slot", "user_id" }, { "reason", "overwritten_unreadable" }, { "quarantined_at", 1772366400 },
            { "count", 1 }, { "mode", "legacy_full" }, { "kid", "-" }, { "host_class", "bare" }, { "raw_type", "int" },
            { "raw_format", "non_string" }, { "raw_length", 2 }, { "raw_sha256", Crypto::hex(Crypto::sha256("17")).toStdString() },
            { "raw", "17" }, { "tried", { "0a0b0c0d" } } }));
}

TEST(QuarantineRecordBuild, TheSameRawAgainCountsUpAndAnotherReplacesIt)
{
    const Json first = rebuild(std::nullopt, QStringLiteral("user_id"), QStringLiteral("ENCv3:one"), kFacts.now);
    const Json again = rebuild(first, QStringLiteral("user_id"), QStringLiteral("ENCv3:one"), kFacts.now + 5);
    EXPECT_EQ(again.at("count"), 2);
    EXPECT_EQ(again.at("quarantined_at"), kFacts.now);
    EXPECT_EQ(again.at("last_quarantined_at"), kFacts.now + 5);
    EXPECT_EQ(again.at("raw"), "ENCv3:one");

    const Json other = rebuild(again, QStringLiteral("user_id"), QStringLiteral("ENCv3:two"), kFacts.now + 9);
    EXPECT_EQ(other.at("count"), 3);
    EXPECT_EQ(other.at("raw"), "ENCv3:two");
    EXPECT_EQ(other.at("replaced_raw_sha256"), Crypto::hex(Crypto::sha256("ENCv3:one")).toStdString());

    // 30 days on, the same raw starts a new record.
    const Json late = rebuild(first, QStringLiteral("user_id"), QStringLiteral("ENCv3:one"), kFacts.now + 2592000);
    EXPECT_FALSE(late.contains("last_reason"));
    EXPECT_EQ(late.at("quarantined_at"), kFacts.now + 2592000);
}

TEST(QuarantineRecordBuild, HistoryNamesKeepThreeEarlierRawsAndTheFencesKeepAll)
{
    for (const char* name : { "user_subscriptions", "payment_plan_order_submission_fences" }) {
        Json record = rebuild(std::nullopt, QString::fromLatin1(name), QStringLiteral("raw-0"), kFacts.now);
        for (int i = 1; i <= 5; ++i)
            record = rebuild(record, QString::fromLatin1(name), QStringLiteral("raw-%1").arg(i), kFacts.now + i);
        record = rebuild(record, QString::fromLatin1(name), QStringLiteral("raw-5"), kFacts.now + 9); // already held
        EXPECT_EQ(record.at("raw"), "raw-0") << name;
        EXPECT_EQ(record.at("count"), 7) << name;
        const bool fences = QLatin1String(name) == QLatin1String("payment_plan_order_submission_fences");
        ASSERT_EQ(record.at("more").size(), fences ? 5u : 3u) << name;
        EXPECT_EQ(record.at("more").back().at("raw"), "raw-5");
        EXPECT_EQ(record.at("more").front().at("raw"), fences ? "raw-1" : "raw-3");
    }
}

TEST(QuarantineRecordBuild, LargeHistoriesKeepOneEarlierRaw)
{
    const QString big(100000, QLatin1Char('x'));
    Json record = rebuild(std::nullopt, QStringLiteral("security_client_mutation_operations"), QStringLiteral("small"), kFacts.now);
    record = rebuild(record, QStringLiteral("security_client_mutation_operations"), big + QLatin1Char('1'), kFacts.now);
    record = rebuild(record, QStringLiteral("security_client_mutation_operations"), big + QLatin1Char('2'), kFacts.now);
    ASSERT_EQ(record.at("more").size(), 1u);
    EXPECT_EQ(record.at("more").at(0).at("raw"), (big + QLatin1Char('2')).toStdString());
}

TEST(QuarantineRecordBuild, FencesTooLargeAreClassified)
{
    Json record = rebuild(std::nullopt, QStringLiteral("payment_plan_order_submission_fences"), QStringLiteral("r"), kFacts.now);
    for (int i = 0; i < 16; ++i)
        record = rebuild(record, QStringLiteral("payment_plan_order_submission_fences"), QStringLiteral("r%1").arg(i), kFacts.now);
    EXPECT_EQ(QuarantineRecords::largeClass(record), std::nullopt);
    record = rebuild(record, QStringLiteral("payment_plan_order_submission_fences"), QStringLiteral("r16"), kFacts.now);
    EXPECT_EQ(QuarantineRecords::largeClass(record), QStringLiteral("copies"));
    const Json bytes
        = rebuild(std::nullopt, QStringLiteral("payment_plan_order_submission_fences"), QString(1048577, QLatin1Char('b')), kFacts.now);
    EXPECT_EQ(QuarantineRecords::largeClass(bytes), QStringLiteral("bytes"));
}

TEST(QuarantineRecordBuild, AResetRecordIsNeverMergedInto)
{
    Json record = rebuild(std::nullopt, QStringLiteral("user_subscriptions"), QStringLiteral("a"), kFacts.now);
    record["reset_at"] = kFacts.now;
    const Json next = rebuild(record, QStringLiteral("user_subscriptions"), QStringLiteral("b"), kFacts.now);
    EXPECT_FALSE(next.contains("more"));
    EXPECT_FALSE(next.contains("reset_at"));
    EXPECT_EQ(next.at("count"), 2);
}

// --- identity journals -----------------------------------------------------------------------

TEST(JournalEntryKeys, AreTwoNonEmptyTexts)
{
    EXPECT_EQ(IdentityJournalRules::parseJournalEntryKey(QStringLiteral(R"(["t1","d1"])")),
        (QPair<QString, QString>(QStringLiteral("t1"), QStringLiteral("d1"))));
    for (const char* bad : { R"(["a",""])", R"(["a"])", R"(["a","b","c"])", R"(["a",1])", R"({"a":"b"})", "not json", "" })
        EXPECT_EQ(IdentityJournalRules::parseJournalEntryKey(QString::fromLatin1(bad)), std::nullopt) << bad;
}

Json op(const char* fingerprint, const char* tenant = "t1", const char* device = "d1")
{
    return Json { { "request_fingerprint", fingerprint }, { "airport_id", tenant }, { "device_id", device },
        { "operation_created_at", 100 } };
}

struct JournalCase {
    const char* name;
    const char* slot;
    Json value;
    const char* reason; // empty: valid
    std::optional<Json> repaired;
    int dropped;
};

void PrintTo(const JournalCase& row, std::ostream* out)
{
    *out << row.name;
}

class JournalChecks : public ::testing::TestWithParam<JournalCase> { };

TEST_P(JournalChecks, GiveTheVerdict)
{
    const JournalCase& row = GetParam();
    const std::optional<IdentitySlotProblem> problem = IdentityJournalRules::parseIdentityJournal(QString::fromLatin1(row.slot), row.value);
    if (!*row.reason) {
        EXPECT_FALSE(problem) << problem->reason.toStdString();
        return;
    }
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->reason, QString::fromLatin1(row.reason));
    EXPECT_EQ(problem->repaired, row.repaired);
    EXPECT_EQ(problem->dropped, row.dropped);
}

const std::string kRecordsAndJournalsTestScope = R"(["t1","d1"])";
const std::string kAuthKey = Crypto::hex(Crypto::sha256(QByteArray::fromStdString(kRecordsAndJournalsTestScope))).toStdString();
const Json kAuthEntry { { "id", "a" }, { "key_id", "k" }, { "airport", "t1" }, { "device", "d1" }, { "action", "auth.logout" } };

INSTANTIATE_TEST_SUITE_P(Slots, JournalChecks,
    ::testing::Values(JournalCase { "bundle_v2_valid", "security_client_identity_key_bundle",
                          Json { { "storage_version", 2 },
                              { "entries", { { kRecordsAndJournalsTestScope, { { "airport", "t1" }, { "device", "d1" } } } } } },
                          "", std::nullopt, 0 },
        JournalCase { "bundle_old_form_valid", "security_client_identity_key_bundle", Json { { "airport", "t1" }, { "device", "d1" } }, "",
            std::nullopt, 0 },
        JournalCase { "pending_uses_its_own_scope_fields", "security_client_identity_pending_operation",
            Json { { "airport_id", "t1" }, { "device_id", "d1" } }, "", std::nullopt, 0 },
        JournalCase { "old_form_without_scope", "security_client_identity_key_bundle", Json { { "airport", "t1" } }, "malformed_root",
            std::nullopt, 0 },
        JournalCase { "entries_not_an_object", "security_client_identity_key_bundle",
            Json { { "storage_version", 2 }, { "entries", Json::array() } }, "malformed_root", std::nullopt, 0 },
        JournalCase {
            "version_three", "security_client_mutation_operations", Json { { "storage_version", 3 } }, "unknown_version", std::nullopt, 0 },
        JournalCase { "entry_under_wrong_key", "security_client_identity_key_bundle",
            Json { { "storage_version", 2 },
                { "entries",
                    { { kRecordsAndJournalsTestScope, { { "airport", "t1" }, { "device", "d1" } } },
                        { R"(["t1","d2"])", { { "airport", "t1" }, { "device", "d1" } } } } } },
            "malformed_entry",
            Json { { "storage_version", 2 },
                { "entries", { { kRecordsAndJournalsTestScope, { { "airport", "t1" }, { "device", "d1" } } } } } },
            1 },
        JournalCase { "operations_repaired", "security_client_mutation_operations",
            Json { { "storage_version", 2 },
                { "entries",
                    { { kRecordsAndJournalsTestScope,
                        { { "airport", "t1" }, { "device", "d1" },
                            { "operations",
                                { { "fp1", op("fp1") }, { "fp2", op("other") }, { "fp3", op("fp3", "t9") }, { "fp4", 5 } } } } } } } },
            "malformed_entry",
            Json { { "storage_version", 2 },
                { "entries",
                    { { kRecordsAndJournalsTestScope,
                        { { "airport", "t1" }, { "device", "d1" }, { "operations", { { "fp1", op("fp1") } } } } } } } },
            3 },
        JournalCase { "all_operations_bad", "security_client_mutation_operations",
            Json { { "airport", "t1" }, { "device", "d1" }, { "operations", { { "fp1", op("fp1", "t1", "dx") } } } }, "malformed_entry",
            std::nullopt, 1 },
        JournalCase { "auth_valid", "security_client_identity_auth_operations", Json { { kAuthKey, kAuthEntry } }, "", std::nullopt, 0 },
        JournalCase { "auth_key_not_the_hash", "security_client_identity_auth_operations",
            Json { { kAuthKey, kAuthEntry }, { "0000", kAuthEntry } }, "malformed_entry", Json { { kAuthKey, kAuthEntry } }, 1 },
        // Builds before 2026-12 wrapped the auth journal; it reads as its entries, a bad one
        // repaired into the journal's own form.
        JournalCase { "auth_wrapped_valid", "security_client_identity_auth_operations",
            Json { { "storage_version", 2 }, { "entries", { { kAuthKey, kAuthEntry } } } }, "", std::nullopt, 0 },
        JournalCase { "auth_wrapped_bad_entry", "security_client_identity_auth_operations",
            Json { { "storage_version", 2 }, { "entries", { { kAuthKey, kAuthEntry }, { "0000", kAuthEntry } } } }, "malformed_entry",
            Json { { kAuthKey, kAuthEntry } }, 1 },
        JournalCase { "auth_other_version_is_no_wrapper", "security_client_identity_auth_operations",
            Json { { "storage_version", 3 }, { "entries", { { kAuthKey, kAuthEntry } } } }, "malformed_entry", std::nullopt, 2 },
        JournalCase { "qr_login_always_valid", "security_desktop_qr_login_operation", Json { { "anything", 1 } }, "", std::nullopt, 0 }),
    [](const auto& info) { return std::string(info.param.name); });

Json journalWith(const Json& operations)
{
    return Json { { "storage_version", 2 },
        { "entries", { { kRecordsAndJournalsTestScope, { { "airport", "t1" }, { "device", "d1" }, { "operations", operations } } } } } };
}

TEST(MutationJournalMerge, TakesOverOperationsOfTheLastSevenDaysOnly)
{
    const qint64 now = 1772366400;
    Json older = journalWith(
        { { "fresh", { { "operation_created_at", now - 604800 } } }, { "stale", { { "operation_created_at", now - 604801 } } },
            { "undated", Json::object() }, { "known", { { "operation_created_at", now } } } });
    const IdentityJournalMerge merge
        = IdentityJournalRules::mergeIdentityOperationJournals(journalWith({ { "known", { { "mine", true } } } }), older, 604800, now);
    EXPECT_EQ(merge.mergedCount, 1);
    EXPECT_EQ(merge.droppedOld, 2);
    ASSERT_TRUE(merge.merged);
    const Json& operations = merge.merged->at("entries").at(kRecordsAndJournalsTestScope).at("operations");
    EXPECT_TRUE(operations.contains("fresh"));
    EXPECT_EQ(operations.at("known"), (Json { { "mine", true } }));
    EXPECT_FALSE(operations.contains("stale"));
}

TEST(MutationJournalMerge, AnOldSingleRecordFormJoinsAnEmptyJournal)
{
    const Json older { { "airport", "t1" }, { "device", "d1" }, { "operations", { { "fp", { { "operation_created_at", 10 } } } } } };
    const IdentityJournalMerge merge = IdentityJournalRules::mergeIdentityOperationJournals(std::nullopt, older, 604800, 20);
    EXPECT_EQ(merge.mergedCount, 1);
    EXPECT_EQ(merge.merged, journalWith({ { "fp", { { "operation_created_at", 10 } } } }));
    EXPECT_EQ(IdentityJournalRules::mergeIdentityOperationJournals(std::nullopt, std::nullopt, 604800, 20).merged, std::nullopt);
}

TEST(LogoutRevocation, IsPendingWhileAnAuthLogoutIsJournalled)
{
    EXPECT_TRUE(IdentityJournalRules::hasPendingLogout(Json { { "x", kAuthEntry } }));
    EXPECT_FALSE(IdentityJournalRules::hasPendingLogout(Json { { "x", { { "action", "auth.login" } } } }));
    EXPECT_FALSE(IdentityJournalRules::hasPendingLogout(std::nullopt));
    EXPECT_TRUE(IdentityJournalRules::hasPendingLogout(Json { { "storage_version", 2 }, { "entries", { { "x", kAuthEntry } } } }));
}

} // namespace
