#include "app/identity/key_operation_body.h"
#include "app/identity/key_operation_wire.h"

#include "app/identity/identity_errors.h"

#include "tests/support/known_answer_vectors.h"

#include <gtest/gtest.h>

namespace {

const Json& wireVectors()
{
    static const Json v = loadVectors(QStringLiteral("identity/vectors.json"));
    return v;
}

KeyOperationWire::RefreshTranscriptFields fieldsOf(const Json& c)
{
    return { text(c["airport_id"]), text(c["device_id"]), text(c["current_key_id"]), text(c["public_key"]), text(c["operation_id"]),
        c["operation_created_at"].get<qint64>(), c["timestamp"].get<qint64>() };
}

TEST(KeyOperationWire, BuildsTheRefreshTranscriptAndProofOfTheVectors)
{
    ASSERT_EQ(wireVectors()["refresh_transcripts"].size(), 2u);
    for (const Json& c : wireVectors()["refresh_transcripts"]) {
        const std::optional<QByteArray> transcript = KeyOperationWire::refreshTranscript(fieldsOf(c));
        ASSERT_TRUE(transcript) << c["name"];
        EXPECT_EQ(transcript->toHex(), QByteArray::fromStdString(c["transcript_hex"]));
        EXPECT_EQ(KeyOperationWire::refreshSignature(*transcript, text(c["current_key_id"]), text(c["aes_hash"])), text(c["signature"]));
    }
    // devservice's vectors hold the same layout, computed by another script.
    const Json service = loadVectors(QStringLiteral("service/vectors.json"));
    for (const Json& c : service["refresh_transcripts"]) {
        const std::optional<QByteArray> transcript = KeyOperationWire::refreshTranscript(fieldsOf(c));
        ASSERT_TRUE(transcript);
        EXPECT_EQ(transcript->toHex(), QByteArray::fromStdString(c["transcript_hex"]));
    }
}

TEST(KeyOperationWire, TranscriptRefusesFieldsOutsideTheirRules)
{
    const KeyOperationWire::RefreshTranscriptFields good = fieldsOf(wireVectors()["refresh_transcripts"][0]);
    ASSERT_TRUE(KeyOperationWire::refreshTranscript(good));
    auto with = [&](auto change) {
        KeyOperationWire::RefreshTranscriptFields f = good;
        change(f);
        return KeyOperationWire::refreshTranscript(f).has_value();
    };
    EXPECT_FALSE(with([](auto& f) { f.airportId = QString(129, QLatin1Char('a')); }));
    EXPECT_TRUE(with([](auto& f) { f.airportId = QString(128, QLatin1Char('a')); }));
    EXPECT_FALSE(with([](auto& f) { f.deviceId += QLatin1Char(' '); }));
    EXPECT_FALSE(with([](auto& f) { f.deviceId.insert(3, QChar(0x7f)); }));
    EXPECT_FALSE(with([](auto& f) { f.currentKeyId = QString(65, QLatin1Char('k')); }));
    EXPECT_FALSE(with([](auto& f) { f.operationId = f.operationId.toUpper(); }));
    EXPECT_FALSE(with([](auto& f) { f.publicKey = QString(); }));
    EXPECT_FALSE(with([](auto& f) { f.publicKey = QString(16385, QLatin1Char('A')); }));
    EXPECT_FALSE(with([](auto& f) { f.operationCreatedAt = 0; }));
    EXPECT_FALSE(with([](auto& f) { f.timestamp = -1; }));
}

TEST(KeyOperationWire, TellsTrimmedTokensAndCanonicalUuids)
{
    struct Case {
        QString text;
        int limit;
        bool expected;
    };
    for (const Case& c : { Case { QStringLiteral("abc"), 3, true }, Case { QStringLiteral("abcd"), 3, false }, Case { QString(), 8, false },
             Case { QStringLiteral(" a"), 8, false }, Case { QStringLiteral("a\u3000"), 8, false }, Case { QStringLiteral("a b"), 8, true },
             Case { QStringLiteral("a\u0085"), 8, false }, Case { QStringLiteral("\uFEFFa"), 8, true },
             Case { QStringLiteral("a\u0009b"), 8, false }, Case { QStringLiteral("é"), 1, false }, Case { QStringLiteral("é"), 2, true } })
        EXPECT_EQ(KeyOperationWire::isTrimmedToken(c.text, c.limit), c.expected) << c.text.toStdString();

    EXPECT_TRUE(KeyOperationWire::isCanonicalUuid(QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7")));
    for (const char* bad : { "7C9E6679-7425-40DE-944B-E07FC1F90AE7", "7c9e6679742540de944be07fc1f90ae7",
             "7c9e6679-7425-40de-944b-e07fc1f90ae", "7c9e6679-7425-40de-944be-07fc1f90ae7", "7c9e6679-7425-40de-944b-e07fc1f90aeg" })
        EXPECT_FALSE(KeyOperationWire::isCanonicalUuid(QString::fromLatin1(bad))) << bad;
}

TEST(KeyOperationWire, FingerprintsTheCanonicalBody)
{
    for (const Json& c : wireVectors()["request_fingerprints"]) {
        EXPECT_EQ(canonicalJson(c["body"]), QByteArray::fromStdString(c["canonical"]));
        EXPECT_EQ(KeyOperationWire::requestFingerprint(c["body"]), text(c["sha256"]));
    }
}

TEST(KeyOperationWire, AcceptsOnlyPrefixedCredentialsUpTo128Characters)
{
    EXPECT_TRUE(KeyOperationWire::isRefreshCredential(QStringLiteral("vrc_") + QString(124, QLatin1Char('a'))));
    EXPECT_FALSE(KeyOperationWire::isRefreshCredential(QStringLiteral("vrc_") + QString(125, QLatin1Char('a'))));
    EXPECT_FALSE(KeyOperationWire::isRefreshCredential(QStringLiteral("abc_") + QString(10, QLatin1Char('a'))));
}

TEST(KeyOperationBody, BuildsRegisterAndRefreshBodiesInTheirOrder)
{
    const Json reg = KeyOperationBody::build(ClientIdentityOperationKind::registerKey, QStringLiteral("dev"), QStringLiteral("PK"),
        QString(), std::nullopt, QStringLiteral("vrc_1"));
    EXPECT_EQ(compactJsonStd(reg),
        R"({"device_id":"dev","public_key":"PK","client_version":"1.2.40","platform":"linux","refresh_credential":"vrc_1"})");
    const Json qr = KeyOperationBody::build(ClientIdentityOperationKind::registerKey, QStringLiteral("dev"), QStringLiteral("PK"),
        QString(), QStringLiteral("qr"), QStringLiteral("vrc_1"));
    EXPECT_EQ(compactJsonStd(qr), R"({"device_id":"dev","public_key":"PK","client_version":"1.2.40","platform":"linux","qr_token":"qr"})");
    const Json refresh = KeyOperationBody::build(ClientIdentityOperationKind::refresh, QStringLiteral("dev"), QStringLiteral("PK"),
        QStringLiteral("k1"), std::nullopt, QStringLiteral("vrc_1"));
    EXPECT_EQ(compactJsonStd(refresh), R"({"device_id":"dev","public_key":"PK","current_key_id":"k1"})");
}

PendingKeyOperation validOperation()
{
    PendingKeyOperation op;
    op.airportId = QStringLiteral("AIRPORT_3B71E9D04A62");
    op.deviceId = QStringLiteral("dev-1");
    op.kind = ClientIdentityOperationKind::registerKey;
    op.logicalRequestId = QStringLiteral("key-register");
    op.operationId = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    op.operationCreatedAt = 1797000000;
    op.replacementKey.publicKeyText = QStringLiteral("MIIB");
    op.requestBody = Json { { "device_id", "dev-1" }, { "public_key", "MIIB" } };
    op.requestFingerprint = KeyOperationWire::requestFingerprint(op.requestBody);
    return op;
}

TEST(KeyOperationBody, ValidatesJournalledOperations)
{
    EXPECT_NO_THROW(KeyOperationBody::validate(validOperation()));
    struct Case {
        std::function<void(PendingKeyOperation&)> change;
        QString message;
        bool argument;
    };
    const QList<Case> cases {
        { [](auto& op) { op.airportId = QString(129, QLatin1Char('a')); }, QStringLiteral("airportId"), true },
        { [](auto& op) { op.deviceId = QStringLiteral("dev "); }, QStringLiteral("deviceId"), true },
        { [](auto& op) { op.kind = ClientIdentityOperationKind::refresh; }, QStringLiteral("currentKey"), true },
        { [](auto& op) { op.logicalRequestId = QString(); }, QStringLiteral("logicalRequestId"), true },
        { [](auto& op) { op.operationId = op.operationId.toUpper(); }, QStringLiteral("invalid pending client identity operation"), false },
        { [](auto& op) { op.operationCreatedAt = 0; }, QStringLiteral("invalid pending client identity operation"), false },
        { [](auto& op) { op.replacementKey.publicKeyText = QString(16385, QLatin1Char('A')); },
            QStringLiteral("invalid pending client identity operation"), false },
        { [](auto& op) { op.requestBody["platform"] = "linux"; }, QStringLiteral("invalid persisted identity request"), false },
        { [](auto& op) {
             op.requestBody["timestamp"] = 1;
             op.requestFingerprint = KeyOperationWire::requestFingerprint(op.requestBody);
         },
            QStringLiteral("invalid persisted identity request"), false },
    };
    for (const Case& c : cases) {
        PendingKeyOperation op = validOperation();
        c.change(op);
        try {
            KeyOperationBody::validate(op);
            ADD_FAILURE() << c.message.toStdString();
        } catch (const ArgumentError& e) {
            EXPECT_TRUE(c.argument);
            EXPECT_EQ(e.message(), c.message);
        } catch (const IdentityStateError& e) {
            EXPECT_FALSE(c.argument);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

} // namespace
