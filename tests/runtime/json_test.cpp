#include "app/runtime/json.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(Json, CompactKeepsInsertionOrderAndCanonicalSorts)
{
    Json doc = Json::object();
    doc["zeta"] = 1;
    doc["alpha"] = Json { { "y", true }, { "b", nullptr } };
    doc["mid"] = Json::array({ 3, "x" });
    EXPECT_EQ(compactJsonStd(doc), R"({"zeta":1,"alpha":{"y":true,"b":null},"mid":[3,"x"]})");
    EXPECT_EQ(canonicalJsonStd(doc), R"({"alpha":{"b":null,"y":true},"mid":[3,"x"],"zeta":1})");
}

struct NumberCase {
    Json value;
    const char* text;
    friend void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }
};

class JsonNumbers : public ::testing::TestWithParam<NumberCase> { };

TEST_P(JsonNumbers, PrintAsDocumented)
{
    EXPECT_EQ(compactJsonStd(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, JsonNumbers,
    ::testing::Values(NumberCase { Json(1), "1" }, NumberCase { Json(-9007199254740993LL), "-9007199254740993" },
        NumberCase { Json(1.0), "1.0" }, NumberCase { Json(0.1), "0.1" }, NumberCase { Json(1e21), "1e+21" },
        NumberCase { Json(1e-7), "1e-07" }, NumberCase { Json(std::nan("")), "null" }, NumberCase { Json(HUGE_VAL), "null" }));

TEST(Json, TextIsUtf8UnescapedAndBadInputDoesNotThrow)
{
    EXPECT_EQ(compactJson(Json("节点 ✓")), QByteArray("\"节点 ✓\""));
    EXPECT_EQ(compactJsonStd(Json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
    EXPECT_FALSE(parseJson(QByteArray("{\"a\":")).has_value());
    EXPECT_FALSE(parseJson(QByteArray("")).has_value());
    ASSERT_TRUE(parseJson(QByteArray("[1,2.5]")).has_value());
    EXPECT_TRUE((*parseJson(QByteArray("[1,2.5]")))[1].is_number_float());
}

TEST(Json, TextReadBackKeepsALeadingByteOrderMark)
{
    const QString text = QStringLiteral("\uFEFFnode");
    EXPECT_EQ(toQString(text.toStdString()), text);
}

TEST(AppendCompactJsonString, PrintsWhatTheCompactWriterPrints)
{
    const QString texts[] = {
        QString(),
        QStringLiteral("plain ascii / with slash"),
        QStringLiteral("quote \" backslash \\ tab \t newline \n return \r"),
        QString::fromUtf16(u"\u0000\u0001\u0008\u000c\u001f\u007f"),
        QStringLiteral("节点 ✓ é"),
        QString::fromUtf16(u"\U0001F600 pair"),
        QString::fromUtf16(u"lone \xD800 high and \xDC00 low") + QChar(0xD83D),
        QChar(0xFEFF) + QStringLiteral("bom"),
    };
    for (const QString& text : texts) {
        QByteArray out = "[";
        appendCompactJsonString(out, text);
        EXPECT_EQ(out.mid(1), QByteArray::fromStdString(compactJsonStd(Json(text.toStdString())))) << text.toStdString();
    }
    // It appends: what was there stays.
    QByteArray joined = "{";
    appendCompactJsonString(joined, QStringLiteral("a"));
    appendCompactJsonString(joined, QStringLiteral("b"));
    EXPECT_EQ(joined, QByteArray("{\"a\"\"b\""));
}
