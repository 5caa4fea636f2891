#include "app/runtime/json.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/json_size.h"
#include "tests/support/case_names.h"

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
    const char* name;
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
    ::testing::Values(NumberCase { "integer", Json(1), "1" },
        NumberCase { "integerBeyondDoublePrecision", Json(-9007199254740993LL), "-9007199254740993" },
        NumberCase { "wholeDouble", Json(1.0), "1.0" }, NumberCase { "tenth", Json(0.1), "0.1" },
        NumberCase { "large", Json(1e21), "1e+21" }, NumberCase { "small", Json(1e-7), "1e-07" },
        NumberCase { "notANumber", Json(std::nan("")), "null" }, NumberCase { "infinity", Json(HUGE_VAL), "null" }),
    nameFromParam);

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
    EXPECT_EQ(toQString("plain 10.0.0.1|443"), QStringLiteral("plain 10.0.0.1|443"));
    EXPECT_EQ(toQString("caf\xC3\xA9 node"), QStringLiteral("caf\u00E9 node"));
    EXPECT_EQ(toQString(std::string("a\0b", 3)).size(), 3);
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

namespace {

// depth arrays, one inside the other, around innermost; built downwards, so nothing deep is copied.
Json nestedArrays(int depth, Json innermost)
{
    Json root = Json::array();
    Json* level = &root;
    for (int i = 1; i < depth; ++i) {
        level->push_back(Json::array());
        level = &level->back();
    }
    level->push_back(std::move(innermost));
    return root;
}

std::string repeated(const char* piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

struct DepthCase {
    const char* name;
    std::string text;
    bool parses;
    friend void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }
};

class JsonParseDepth : public ::testing::TestWithParam<DepthCase> { };

TEST_P(JsonParseDepth, RefusesNestingDeeperThan64Levels)
{
    const DepthCase& c = GetParam();
    EXPECT_EQ(parseJson(c.text).has_value(), c.parses);
    EXPECT_EQ(parseJson(QByteArray::fromStdString(c.text)).has_value(), c.parses);
    if (c.parses) {
        EXPECT_EQ(compactJsonStd(parseJsonOrThrow(c.text)), compactJsonStd(*parseJson(c.text)));
    } else {
        EXPECT_THROW(parseJsonOrThrow(c.text), Json::parse_error);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, JsonParseDepth,
    ::testing::Values(DepthCase { "arrays64", repeated("[", 64) + repeated("]", 64), true },
        DepthCase { "arrays65", repeated("[", 65) + repeated("]", 65), false },
        DepthCase { "objects64", repeated("{\"k\":", 63) + "{}" + repeated("}", 63), true },
        DepthCase { "objects65", repeated("{\"k\":", 64) + "{}" + repeated("}", 64), false },
        DepthCase { "brackets_in_texts_do_not_count", "[\"" + repeated("[{", 100) + "\"]", true },
        // Deep and followed by another member: the member list grows by copying what it holds.
        DepthCase { "deep_then_member", "{\"deep\":" + repeated("[", 100000) + repeated("]", 100000) + ",\"next\":1}", false },
        DepthCase { "deep_last_member", "{\"a\":1,\"deep\":" + repeated("[", 100000) + repeated("]", 100000) + "}", false },
        DepthCase { "deep_and_unclosed", repeated("[", 100000), false },
        DepthCase { "many_shallow_siblings", "[" + repeated("[[]],", 1000) + "[]]", true }),
    [](const ::testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

TEST(Json, ParseOrThrowReportsSyntaxErrorsAsParseErrors)
{
    EXPECT_THROW(parseJsonOrThrow("{\"a\":"), Json::parse_error);
    EXPECT_THROW(parseJsonOrThrow("{} x"), Json::parse_error);
    const Json value = parseJsonOrThrow("{\"b\":[1,2.5],\"a\":null}");
    EXPECT_EQ(compactJsonStd(value), R"({"b":[1,2.5],"a":null})");
}

TEST(Json, WritersAndReadersStopAt64Levels)
{
    // A value built in code may be deeper than any parsed one: what lies below 64 levels
    // prints as null, and nothing recurses further.
    const std::string kept = repeated("[", 64) + "null" + repeated("]", 64);
    const Json deeper = nestedArrays(65, Json(7));
    EXPECT_EQ(compactJsonStd(deeper), kept);
    EXPECT_EQ(compactJson(deeper), QByteArray::fromStdString(kept));
    EXPECT_EQ(canonicalJsonStd(deeper), kept);
    EXPECT_EQ(jsonTextForm(deeper), kept);
    EXPECT_EQ(jsonString(deeper), kept);

    const Json atLimit = nestedArrays(64, Json(7));
    EXPECT_EQ(compactJsonStd(atLimit), repeated("[", 64) + "7" + repeated("]", 64));
    EXPECT_EQ(jsonTextForm(atLimit), repeated("[", 64) + "7" + repeated("]", 64));

    const Json veryDeep = nestedArrays(200000, Json(1));
    EXPECT_EQ(compactJsonStd(veryDeep), kept);
    EXPECT_EQ(canonicalJsonStd(veryDeep), kept);
    EXPECT_EQ(jsonTextForm(veryDeep), kept);

    Json map = Json::object();
    map["z"] = nestedArrays(64, Json(1));
    map["a"] = 2;
    EXPECT_EQ(canonicalJsonStd(map), "{\"a\":2,\"z\":" + repeated("[", 63) + "null" + repeated("]", 63) + "}");
    EXPECT_EQ(jsonTextForm(map), "{z: " + repeated("[", 63) + "null" + repeated("]", 63) + ", a: 2}");
}

TEST(CompactJsonSize, CountsTheBytesTheCompactWriterPrints)
{
    Json tooDeep = Json::array();
    for (int i = 0; i < 70; ++i)
        tooDeep = Json::array({ std::move(tooDeep) });
    const Json values[] = {
        Json(),
        Json(1.0),
        Json(-9007199254740993LL),
        Json(std::nan("")),
        Json("节点 ✓ \"quoted\" \\ \t"),
        Json(std::string("bad \xff byte")),
        Json { { "zeta", 1 }, { "alpha", { { "y", true }, { "b", nullptr } } }, { "mid", Json::array({ 3, "x", 0.1 }) } },
        Json::object(),
        tooDeep,
    };
    for (const Json& value : values)
        EXPECT_EQ(compactJsonSize(value), qint64(compactJsonStd(value).size())) << compactJsonStd(value);
    EXPECT_EQ(compactJsonSize(Json { { "a", "é" } }), 10);
}
