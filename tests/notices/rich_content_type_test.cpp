// Guessing a notice body's kind, and the cache of guesses.

#include "app/support/rich_content_type.h"

#include "tests/support/case_names.h"
#include <gtest/gtest.h>

namespace {

struct Detection {
    const char* text;
    RichContentType type;
};

class RichContentDetection : public ::testing::TestWithParam<Detection> {
protected:
    void SetUp() override { RichContentTypeCache::clear(); }
};

TEST_P(RichContentDetection, GuessesTheKind)
{
    const Detection d = GetParam();
    EXPECT_EQ(richContentTypeName(detectRichContentType(QString::fromUtf8(d.text))), richContentTypeName(d.type)) << d.text;
}

const Detection kDetections[] = {
    { "<p>Hello</p>", RichContentType::html },
    { "a<i>b", RichContentType::html },
    { "x </zz> y", RichContentType::html },
    { "<IMG src=x>", RichContentType::html },
    { "__init__", RichContentType::markdown },
    { "# Title", RichContentType::markdown },
    { "intro\n1. first", RichContentType::markdown },
    { "2**3**4", RichContentType::markdown },
    { "see [docs](https://x)", RichContentType::markdown },
    { "| a | b |", RichContentType::markdown },
    { "text\n---", RichContentType::markdown },
    { "See [the status page][status].\n\n[status]: https://status.velmora.app", RichContentType::markdown },
    { "Ask [support].\n\n  [support]: <mailto:support@velmora.app>", RichContentType::markdown },
    { "Plans [new] and [old]", RichContentType::plainText },
    { "1 < 2 and 3 > 2", RichContentType::plainText },
    { "Just words.", RichContentType::plainText },
    { "   ", RichContentType::plainText },
};

INSTANTIATE_TEST_SUITE_P(
    Notices, RichContentDetection, ::testing::ValuesIn(kDetections), [](const auto& info) { return textCaseName(info.param.text); });

TEST(RichContentTypeName, NamesTheValue)
{
    EXPECT_EQ(richContentTypeName(RichContentType::plainText), QStringLiteral("RichContentType.plainText"));
    EXPECT_EQ(richContentTypeName(RichContentType::markdown), QStringLiteral("RichContentType.markdown"));
    EXPECT_EQ(richContentTypeName(RichContentType::html), QStringLiteral("RichContentType.html"));
}

TEST(RichContentTypeCacheTest, KeepsBlankBodiesButNotEmptyOnes)
{
    RichContentTypeCache::clear();
    detectRichContentType(QString());
    EXPECT_EQ(RichContentTypeCache::size(), 0);
    detectRichContentType(QStringLiteral("  \n "));
    EXPECT_TRUE(RichContentTypeCache::contains(QStringLiteral("  \n ")));
}

TEST(RichContentTypeCacheTest, EvictsTheOlderHalfWhenFull)
{
    RichContentTypeCache::clear();
    for (int i = 0; i < 100; ++i)
        detectRichContentType(QStringLiteral("body %1").arg(i));
    ASSERT_EQ(RichContentTypeCache::size(), 100);
    detectRichContentType(QStringLiteral("one more"));
    EXPECT_EQ(RichContentTypeCache::size(), 51);
    EXPECT_FALSE(RichContentTypeCache::contains(QStringLiteral("body 0")));
    EXPECT_FALSE(RichContentTypeCache::contains(QStringLiteral("body 49")));
    EXPECT_TRUE(RichContentTypeCache::contains(QStringLiteral("body 50")));
    EXPECT_TRUE(RichContentTypeCache::contains(QStringLiteral("one more")));
}

TEST(RichContentTypeCacheTest, AnswersEachTextWithItsOwnKind)
{
    RichContentTypeCache::clear();
    // Whatever their hash codes, two different texts never share a cached kind.
    for (int i = 0; i < 300; ++i) {
        const QString html = QStringLiteral("<p>%1</p>").arg(i);
        const QString plain = QStringLiteral("plain %1").arg(i);
        ASSERT_EQ(detectRichContentType(html), RichContentType::html);
        ASSERT_EQ(detectRichContentType(plain), RichContentType::plainText);
        ASSERT_EQ(detectRichContentType(html), RichContentType::html);
    }
}

} // namespace
