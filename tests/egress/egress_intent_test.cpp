#include "app/egress/journal/egress_intent.h"
#include "app/egress/journal/egress_intent_ledger_document.h"
#include "app/egress/journal/egress_journal_errors.h"
#include "tests/egress/egress_journal_sample.h"

#include <gtest/gtest.h>

#include <functional>

using namespace egress_journal_sample;

namespace {

QString formatErrorOf(const std::function<void()>& read)
{
    try {
        read();
    } catch (const EgressJournalFormatError& error) {
        return error.message();
    }
    return QStringLiteral("<accepted>");
}

struct IntentCase {
    const char* name;
    std::function<void(Json&)> edit;
    const char* phase;
    const char* error; // nullptr: accepted
};

TEST(EgressIntentTest, TheReaderChecksEachFieldInOrder)
{
    const std::string hex64(64, 'f');
    const IntentCase cases[] = {
        { "valid pending", [](Json&) {}, "pending", nullptr },
        { "valid applied", [](Json&) {}, "applied", nullptr },
        { "not an object", [](Json& j) { j = Json::array(); }, "pending", "egress intent must be an object" },
        { "schema 3", [](Json& j) { j["schema_version"] = 3; }, "pending", "unsupported egress intent schema" },
        { "schema as text", [](Json& j) { j["schema_version"] = "2"; }, "pending", "unsupported egress intent schema" },
        { "unknown phase", [](Json& j) { j["phase"] = "done"; }, "pending", "unknown egress intent phase" },
        { "extra key", [](Json& j) { j["note"] = "x"; }, "pending", "unsupported egress intent schema" },
        { "pending with generation", [](Json& j) { j["generation_id"] = 1; }, "pending", "unsupported egress intent schema" },
        { "armed without generation", [](Json& j) { j.erase("generation_id"); }, "armed", "unsupported egress intent schema" },
        { "v2 without dial address", [](Json& j) { j.erase("dial_address"); }, "pending", "unsupported egress intent schema" },
        { "empty operation id", [](Json& j) { j["operation_id"] = ""; }, "pending",
            "egress intent operation_id must be a non-empty string" },
        { "numeric node id", [](Json& j) { j["stable_node_id"] = 5; }, "pending",
            "egress intent stable_node_id must be a non-empty string" },
        { "upper-case node id", [](Json& j) { j["stable_node_id"] = std::string(64, 'A'); }, "pending",
            "egress intent stable_node_id must be a SHA-256 value" },
        { "63-digit account scope", [](Json& j) { j["account_scope"] = std::string(63, 'b'); }, "pending",
            "egress intent account_scope must be a SHA-256 value" },
        { "upper-case airport scope", [](Json& j) { j["airport_scope"] = std::string(64, 'C'); }, "pending",
            "egress intent airport_scope must be a SHA-256 value" },
        { "scope id without prefix", [hex64](Json& j) { j["scope_id"] = hex64; }, "pending",
            "egress intent scope_id must be a SHA-256 value" },
        { "scope id with a tail", [hex64](Json& j) { j["scope_id"] = "sha256:" + hex64 + "0"; }, "pending",
            "egress intent scope_id must be a SHA-256 value" },
        { "fingerprint with upper case", [](Json& j) { j["config_fingerprint"] = "hmac-sha256:" + std::string(64, 'E'); }, "pending",
            "egress intent config_fingerprint must be a SHA-256 value" },
        { "empty protocol scope", [](Json& j) { j["protocol_scope"] = ""; }, "pending",
            "egress intent protocol_scope must be a non-empty string" },
        { "other protocol scope", [](Json& j) { j["protocol_scope"] = "xray_outbound@2"; }, "pending",
            "unsupported egress protocol scope" },
        { "operation id of 128", [](Json& j) { j["operation_id"] = std::string(128, 'x'); }, "pending", nullptr },
        { "operation id punctuation", [](Json& j) { j["operation_id"] = "A-z_0.9:x"; }, "pending", nullptr },
        { "operation id of 129", [](Json& j) { j["operation_id"] = std::string(129, 'x'); }, "pending",
            "invalid egress intent operation_id" },
        { "operation id with a blank", [](Json& j) { j["operation_id"] = "op 1"; }, "pending", "invalid egress intent operation_id" },
        { "dial address null", [](Json& j) { j["dial_address"] = nullptr; }, "pending", "invalid egress intent dial_address" },
        { "dial address host name", [](Json& j) { j["dial_address"] = "node.example"; }, "pending", "invalid egress intent dial_address" },
        { "dial address not canonical", [](Json& j) { j["dial_address"] = "2001:DB8::1"; }, "pending",
            "invalid egress intent dial_address" },
        { "dial address IPv6", [](Json& j) { j["dial_address"] = "2001:db8::1"; }, "pending", nullptr },
        { "generation 0", [](Json& j) { j["generation_id"] = 0; }, "armed", "invalid egress intent generation_id" },
        { "generation 2^53-1", [](Json& j) { j["generation_id"] = 9007199254740991LL; }, "armed", nullptr },
        { "generation 2^53", [](Json& j) { j["generation_id"] = 9007199254740992LL; }, "committed", "invalid egress intent generation_id" },
        { "generation as float", [](Json& j) { j["generation_id"] = 7.0; }, "armed", "invalid egress intent generation_id" },
        { "generation as text", [](Json& j) { j["generation_id"] = "7"; }, "armed", "invalid egress intent generation_id" },
    };
    for (const IntentCase& c : cases) {
        Json json = intentJson(c.phase);
        c.edit(json);
        EXPECT_EQ(
            formatErrorOf([&] { EgressIntent::fromJson(json); }), c.error ? QString::fromLatin1(c.error) : QStringLiteral("<accepted>"))
            << c.name;
    }
}

TEST(EgressIntentTest, AVersionOneIntentIsWrittenBackAsVersionTwo)
{
    Json v1 = intentJson("committed");
    v1["schema_version"] = 1;
    v1.erase("dial_address");
    const EgressIntent intent = EgressIntent::fromJson(v1);
    EXPECT_EQ(intent.dialAddress, std::nullopt);
    EXPECT_EQ(intent.generationId, 7);
    EXPECT_EQ(compactJsonStd(intent.toJson()),
        R"({"schema_version":2,"phase":"committed","operation_id":"op-1","stable_node_id":")" + kNode + R"(","account_scope":")" + kAccount
            + R"(","airport_scope":")" + kAirport + R"(","scope_id":")" + kScope + R"(","config_fingerprint":")" + kFingerprint
            + R"(","protocol_scope":"xray_outbound@1","dial_address":"","generation_id":7})");
    // A version-1 intent may not carry the dial address.
    v1["dial_address"] = "";
    EXPECT_EQ(formatErrorOf([&] { EgressIntent::fromJson(v1); }), QStringLiteral("unsupported egress intent schema"));
}

TEST(EgressIntentTest, PhasesMoveForwardOneStepWithTheirGeneration)
{
    struct Case {
        const char* from;
        std::optional<qint64> fromGeneration;
        const char* to;
        std::optional<qint64> toGeneration;
        bool allowed;
    };
    const Case cases[] = {
        { "pending", std::nullopt, "pending", std::nullopt, true },
        { "pending", std::nullopt, "armed", 9, true },
        { "pending", std::nullopt, "armed", std::nullopt, false },
        { "armed", 7, "armed", 7, true },
        { "armed", 7, "armed", 8, false },
        { "armed", 7, "committed", 7, true },
        { "armed", 7, "committed", 8, false },
        { "armed", 7, "applied", 7, false },
        { "committed", 7, "committed", 7, true },
        { "committed", 7, "applied", 7, true },
        { "committed", 7, "applied", 8, false },
        { "committed", 7, "armed", 7, false },
        { "applied", 7, "committed", 7, false },
        { "applied", 7, "pending", std::nullopt, false },
        { "pending", std::nullopt, "committed", 7, false },
    };
    for (const Case& c : cases) {
        EgressIntent previous = EgressIntent::fromJson(intentJson(c.from));
        previous.generationId = c.fromGeneration;
        EgressIntent next = EgressIntent::fromJson(intentJson(c.to));
        next.generationId = c.toGeneration;
        EXPECT_EQ(EgressIntent::canReplace(previous, next), c.allowed) << c.from << " -> " << c.to;
    }
}

TEST(EgressIntentTest, WithGenerationArmsAPendingIntentAndKeepsLaterPhases)
{
    EgressIntent pending = EgressIntent::fromJson(intentJson("pending"));
    pending.protocolScope = QStringLiteral("stale");
    const EgressIntent armed = pending.withGeneration(42);
    EXPECT_EQ(armed.phase, TransactionalEgressHostPhase::armed);
    EXPECT_EQ(armed.generationId, 42);
    EXPECT_EQ(armed.protocolScope, QStringLiteral("xray_outbound@1"));
    EXPECT_EQ(armed.dialAddress, QStringLiteral("203.0.113.9"));

    const EgressIntent rearmed = EgressIntent::fromJson(intentJson("armed")).withGeneration(43);
    EXPECT_EQ(rearmed.phase, TransactionalEgressHostPhase::armed);
    EXPECT_EQ(rearmed.generationId, 43);

    // Two entries differ when any one field does, the optional ones included.
    EgressIntent other = armed;
    EXPECT_TRUE(armed.sameEntry(other));
    other.dialAddress.reset();
    EXPECT_FALSE(armed.sameEntry(other));
}

TEST(EgressIntentTest, TheSelectedNodeReaderIsExact)
{
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        const char* error;
    };
    const Case cases[] = {
        { "valid", [](Json&) {}, nullptr },
        { "not an object", [](Json& j) { j = "x"; }, "selected-node record must be an object" },
        { "schema 2", [](Json& j) { j["schema_version"] = 2; }, "unsupported selected-node schema" },
        { "extra key", [](Json& j) { j["x"] = 1; }, "unsupported selected-node schema" },
        { "missing key", [](Json& j) { j.erase("scope_id"); }, "unsupported selected-node schema" },
        { "upper-case node", [](Json& j) { j["stable_node_id"] = std::string(64, 'A'); }, "invalid selected-node stable_node_id" },
        { "account and scope bad",
            [](Json& j) {
                j["account_scope"] = 1;
                j["scope_id"] = "x";
            },
            "invalid selected-node account_scope" },
        { "airport short", [](Json& j) { j["airport_scope"] = std::string(10, 'c'); }, "invalid selected-node airport_scope" },
        { "scope without prefix", [](Json& j) { j["scope_id"] = std::string(64, 'd'); }, "invalid selected-node scope_id" },
    };
    for (const Case& c : cases) {
        Json json = recordJson();
        c.edit(json);
        EXPECT_EQ(formatErrorOf([&] { SelectedNodeRecord::fromJson(json); }),
            c.error ? QString::fromLatin1(c.error) : QStringLiteral("<accepted>"))
            << c.name;
    }
    EXPECT_EQ(compactJsonStd(SelectedNodeRecord::fromJson(recordJson()).toJson()), compactJsonStd(recordJson()));
}

QByteArray ledgerOf(int entries)
{
    Json list = Json::array();
    for (int i = 0; i < entries; ++i)
        list.push_back(intentJson("pending", "op-" + std::to_string(i)));
    Json document = Json::object();
    document["schema_version"] = 1;
    document["entries"] = list;
    return compactJson(document);
}

TEST(EgressIntentTest, TheLedgerDocumentHoldsAtMost32DistinctIntents)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* error;
    };
    QByteArray duplicate = ledgerOf(2).replace("op-1", "op-0");
    const Case cases[] = {
        { "32 entries", ledgerOf(32), nullptr },
        { "no entries", ledgerOf(0), nullptr },
        { "33 entries", ledgerOf(33), "egress intent ledger is oversized" },
        { "extra key", QByteArray(R"({"schema_version":1,"entries":[],"x":1})"), "unsupported egress intent ledger schema" },
        { "schema 2", QByteArray(R"({"schema_version":2,"entries":[]})"), "unsupported egress intent ledger schema" },
        { "entries an object", QByteArray(R"({"schema_version":1,"entries":{}})"), "unsupported egress intent ledger schema" },
        { "a list", QByteArray("[]"), "egress intent ledger must be an object" },
        { "duplicate ids", duplicate, "duplicate egress intent operation_id" },
        { "bad entry", QByteArray(R"({"schema_version":1,"entries":[{}]})"), "unsupported egress intent schema" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatErrorOf([&] { parseIntentLedgerDocument(c.bytes); }),
            c.error ? QString::fromLatin1(c.error) : QStringLiteral("<accepted>"))
            << c.name;
    }
    EXPECT_EQ(parseIntentLedgerDocument(ledgerOf(32)).size(), 32);
    // Malformed UTF-8 and broken JSON are format errors too.
    EXPECT_NE(formatErrorOf([] { parseIntentLedgerDocument(QByteArray("{\"schema_version\":1,\"entries\":[\"\xff\"]}")); }),
        QStringLiteral("<accepted>"));
    EXPECT_NE(formatErrorOf([] { parseIntentLedgerDocument(QByteArray("{")); }), QStringLiteral("<accepted>"));
}

TEST(EgressIntentTest, TheLedgerWriterRefusesMoreThan65536Bytes)
{
    // The writer checks only the size; an operation id of the right length sets it exactly.
    EgressIntent intent = EgressIntent::fromJson(intentJson());
    intent.operationId.clear();
    const qsizetype withoutId = encodeIntentLedgerDocument({ intent }).size();
    intent.operationId = QString(65536 - withoutId, QLatin1Char('x'));
    EXPECT_EQ(encodeIntentLedgerDocument({ intent }).size(), 65536);
    intent.operationId += QLatin1Char('x');
    try {
        encodeIntentLedgerDocument({ intent });
        ADD_FAILURE() << "65,537 bytes were written";
    } catch (const EgressJournalStateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("egress intent ledger exceeds size limit"));
    }
}

} // namespace
