#include "app/identity/settlement_tags.h"

#include "tests/support/known_answer_vectors.h"

#include <gtest/gtest.h>

namespace {

Json settlementTagsTestJson(const char* text)
{
    return parseJson(std::string(text)).value();
}

TEST(SettlementTags, ComputesTheTagsOfTheVectors)
{
    const Json cases = loadVectors(QStringLiteral("identity/vectors.json"))["settlement_tags"];
    ASSERT_EQ(cases.size(), 4u);
    for (const Json& c : cases) {
        const QString name = text(c["name"]);
        const auto settlers = SettlementTags::settlerKeysByTag({ hexBytes(c["master_key_hex"]) }, name);
        ASSERT_EQ(settlers.size(), 1);
        EXPECT_EQ(settlers[0].first, text(c["settler_tag"]));
        EXPECT_EQ(settlers[0].second, hexBytes(c["diag_tag_key_hex"]));
        for (const Json& item : c["items"])
            EXPECT_EQ(SettlementTags::itemTagsFor(name, { settlers[0].second }, text(item["id"])), QStringList { text(item["tag"]) });
    }
}

TEST(SettlementTags, KeepsTheFirstOfTwoKeysWithOneTag)
{
    const QByteArray master(32, '\x01');
    const QByteArray other(32, '\x02');
    const auto settlers = SettlementTags::settlerKeysByTag({ master, other, master }, QStringLiteral("user_subscriptions"));
    ASSERT_EQ(settlers.size(), 2);
    EXPECT_TRUE(SettlementTags::settlerKeysByTag({}, QStringLiteral("user_subscriptions")).isEmpty());
    EXPECT_TRUE(SettlementTags::itemTagsFor(QStringLiteral("n"), {}, QStringLiteral("x")).isEmpty());
}

TEST(SettlementTags, ReadsSettledFieldsStrictly)
{
    const QMap<QString, qint64> settled
        = SettlementTags::parseSettled(settlementTagsTestJson(R"({"a":2,"b":0,"c":-1,"d":1.5,"e":"3","f":1})"));
    EXPECT_EQ(settled, (QMap<QString, qint64> { { QStringLiteral("a"), 2 }, { QStringLiteral("f"), 1 } }));
    EXPECT_TRUE(SettlementTags::parseSettled(settlementTagsTestJson("[1]")).isEmpty());

    const QList<QString> tags { QStringLiteral("a"), QStringLiteral("f") };
    EXPECT_TRUE(SettlementTags::parseSettledBy(settlementTagsTestJson(R"("*")"), tags).isEmpty());
    EXPECT_EQ(SettlementTags::parseSettledBy(settlementTagsTestJson(R"("s1")"), tags),
        (QMap<QString, QString> { { QStringLiteral("a"), QStringLiteral("s1") }, { QStringLiteral("f"), QStringLiteral("s1") } }));
    EXPECT_EQ(SettlementTags::parseSettledBy(settlementTagsTestJson(R"({"a":"s2","f":3})"), tags),
        (QMap<QString, QString> { { QStringLiteral("a"), QStringLiteral("s2") } }));
    EXPECT_TRUE(SettlementTags::parseSettledBy(settlementTagsTestJson("5"), tags).isEmpty());
}

TEST(SettlementTags, TellsWhetherARecordStillHoldsARaw)
{
    const std::optional<Json> record = settlementTagsTestJson(R"({"raw":"ENCv3:a","more":[{"raw":"ENCv3:b"},3]})");
    EXPECT_TRUE(SettlementTags::recordHoldsRaw(record, QStringLiteral("ENCv3:a"), true));
    EXPECT_FALSE(SettlementTags::recordHoldsRaw(record, QStringLiteral("ENCv3:b"), true));
    EXPECT_TRUE(SettlementTags::recordHoldsRaw(record, QStringLiteral("ENCv3:b"), false));
    EXPECT_FALSE(SettlementTags::recordHoldsRaw(record, QStringLiteral("ENCv3:c"), false));
    EXPECT_FALSE(SettlementTags::recordHoldsRaw(std::nullopt, QStringLiteral("ENCv3:a"), true));
}

} // namespace
