// The figures and names of the rules list page: group sizes, thousands and the name a chosen
// rule file suggests.

#include "app/presenters/rules/rule_list_formats.h"

#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

TEST(RuleListFormats, GroupSizesAndThousands)
{
    const std::pair<qint64, const char*> groupSizes[] = { { 1536, "1.5 KB" }, { 1048576, "1 MB" }, { 1572864, "1.5 MB" }, { 10, "10 B" } };
    for (const auto& [n, text] : groupSizes)
        EXPECT_EQ(formatGroupSize(n), QString::fromLatin1(text)) << n;

    const std::pair<qint64, const char*> thousands[]
        = { { 0, "0" }, { 999, "999" }, { 1000, "1,000" }, { 1500, "1,500" }, { 1234567, "1,234,567" }, { 100000, "100,000" } };
    for (const auto& [n, text] : thousands)
        EXPECT_EQ(formatThousands(n), QString::fromLatin1(text)) << n;
}

TEST(RuleListFormats, TheSuggestedNameIsTheLastPathSegmentWithoutItsRuleExtension)
{
    const std::pair<const char*, const char*> cases[] = {
        { "/home/me/Rules.YAML", "Rules" },
        { "/home/me/.list", "导入规则" },
        { "C:\\Users\\me\\block.txt", "block" },
        { "/home/me/my.rules.conf", "my.rules" },
        { "/home/me/streaming.yml", "streaming" },
        { "/home/me/notes.md", "notes.md" },
        { "/home/me/archive.list.bak", "archive.list.bak" },
        { "relative.List", "relative" },
        { "/home/me/dir.txt/", "导入规则" },
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(suggestedRuleFileName(QString::fromUtf8(path), QStringLiteral("导入规则")), QString::fromUtf8(name)) << path;
}

} // namespace
