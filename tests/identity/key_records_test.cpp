#include "app/identity/identity_errors.h"
#include "app/identity/key_info.h"
#include "app/identity/pending_key_operation.h"

#include <gtest/gtest.h>

namespace {

TEST(KeyInfo, WritesAllFourMembersAndCountsExpiryBySecond)
{
    KeyInfo info { QStringLiteral("k_1"), KeySource::remote, 100, 200 };
    EXPECT_EQ(compactJsonStd(info.toJson()), R"({"key_id":"k_1","source":"remote","created_at":100,"expires_at":200})");
    EXPECT_EQ(KeyInfo::fromJson(info.toJson()), info);
    EXPECT_FALSE(info.isExpired(200));
    EXPECT_TRUE(info.isExpired(201));
    info.expiresAt.reset();
    EXPECT_EQ(compactJsonStd(info.toJson()), R"({"key_id":"k_1","source":"remote","created_at":100,"expires_at":null})");
    EXPECT_FALSE(info.isExpired(1LL << 40));
    EXPECT_FALSE(KeyInfo::fromJson(parseJson(std::string(R"({"key_id":"k","source":"remote","created_at":1})")).value()).expiresAt);
}

TEST(KeyInfo, RefusesMembersOfTheWrongType)
{
    for (const char* text : { R"({"key_id":"k","source":"cloud","created_at":1,"expires_at":null})",
             R"({"key_id":"k","source":"remote","created_at":"1","expires_at":null})",
             R"({"key_id":"k","source":"remote","created_at":1.5,"expires_at":null})",
             R"({"key_id":7,"source":"remote","created_at":1,"expires_at":null})",
             R"({"key_id":"k","source":"remote","created_at":1,"expires_at":2.0})",
             R"({"key_id":"k","source":"remote","created_at":18446744073709551615,"expires_at":null})", R"([1])" })
        EXPECT_THROW(KeyInfo::fromJson(parseJson(std::string(text)).value()), IdentityFormatError) << text;
}

PendingKeyOperation sample()
{
    PendingKeyOperation op;
    op.airportId = QStringLiteral("A");
    op.deviceId = QStringLiteral("D");
    op.accountGeneration = 4;
    op.accountOwner = QStringLiteral("owner");
    op.kind = ClientIdentityOperationKind::refresh;
    op.logicalRequestId = QStringLiteral("key-refresh");
    op.requestFingerprint = QStringLiteral("fp");
    op.operationId = QStringLiteral("id");
    op.operationCreatedAt = 9;
    op.currentKey = QStringLiteral("k_0");
    op.replacementKey.publicKeyText = QStringLiteral("PUB");
    op.requestBody = Json { { "b", 1 } };
    return op;
}

TEST(PendingKeyOperation, ReadsBackWhatItStores)
{
    const PendingKeyOperation op = sample();
    const Json entry = op.toEntry(QStringLiteral("PRIV"));
    EXPECT_EQ(compactJsonStd(entry),
        R"({"airport_id":"A","device_id":"D","account_generation":4,"account_owner":"owner","kind":"refresh",)"
        R"("logical_request_id":"key-refresh","request_fingerprint":"fp","operation_id":"id","operation_created_at":9,)"
        R"("current_key":"k_0","replacement_public_key":"PUB","private_key":"PRIV","immutable_request_body":{"b":1}})");
    QString seenPrivate;
    const PendingKeyOperation read = PendingKeyOperation::fromEntry(entry, [&](const QString& priv, const QString&) {
        seenPrivate = priv;
        return RsaKeyPair {};
    });
    EXPECT_EQ(seenPrivate, QStringLiteral("PRIV"));
    EXPECT_TRUE(read.sameOperation(op));
    EXPECT_TRUE(op.matchesEntry(entry));

    Json nullOwner = entry;
    nullOwner["account_owner"] = nullptr;
    PendingKeyOperation unowned = op;
    unowned.accountOwner.clear();
    EXPECT_TRUE(unowned.matchesEntry(nullOwner));
    EXPECT_EQ(PendingKeyOperation::fromEntry(nullOwner, [](auto&, auto&) { return RsaKeyPair {}; }).accountOwner, QString());
}

TEST(PendingKeyOperation, ComparesAllButThePrivateKeyAndBody)
{
    PendingKeyOperation other = sample();
    other.requestBody = Json { { "other", true } };
    EXPECT_TRUE(sample().sameOperation(other));
    other.operationId = QStringLiteral("id2");
    EXPECT_FALSE(sample().sameOperation(other));
    EXPECT_FALSE(sample().matchesEntry(other.toEntry(QStringLiteral("PRIV"))));
}

TEST(PendingKeyOperation, RefusesAnUnknownKindOrWrongTypes)
{
    const Json entry = sample().toEntry(QStringLiteral("PRIV"));
    auto decode = [](auto&, auto&) { return RsaKeyPair {}; };
    for (auto change : std::initializer_list<std::function<void(Json&)>> { [](Json& e) { e["kind"] = "rotate"; },
             [](Json& e) { e["account_generation"] = "4"; }, [](Json& e) { e.erase("operation_id"); },
             [](Json& e) { e["immutable_request_body"] = Json::array(); }, [](Json& e) { e["account_owner"] = 5; } }) {
        Json bad = entry;
        change(bad);
        EXPECT_THROW(PendingKeyOperation::fromEntry(bad, decode), IdentityFormatError) << bad.dump();
    }
}

} // namespace
