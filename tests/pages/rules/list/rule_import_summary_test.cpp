// The summary of a parsed rule file shown before the import: headline, counts line, the
// detail groups behind the toggle and the footer.

#include "app/pages/rules/dialogs/rule_import_summary.h"
#include "app/shell/l10n/locale_controller.h"

#include "tests/support/qt_printers.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The summary's texts as a Chinese window shows them.
struct ChineseWindow {
    ChineseWindow() { LocaleController::instance().setLocale(QLocale(QLocale::Chinese, QLocale::China)); }
    ~ChineseWindow() { LocaleController::instance().setLocale(QLocale(QLocale::English)); }
};

const QString kNote = QStringLiteral("确认后先写入本机并应用，云端同步失败时会保留并重试。");

QStringList numbered(const char* prefix, int n)
{
    QStringList list;
    for (int i = 1; i <= n; ++i)
        list << QString::fromUtf8(prefix) + QString::number(i);
    return list;
}

QString labelText(const QWidget& root, const char* key)
{
    auto* label = root.findChild<QLabel*>(QString::fromLatin1(key));
    return label ? label->text() : QStringLiteral("<none>");
}

// The texts of the details, in order.
QStringList detailTexts(const QWidget& root)
{
    QStringList out;
    if (auto* details = root.findChild<QWidget*>(QStringLiteral("rule_import_summary_details")))
        for (QLabel* l : details->findChildren<QLabel*>())
            out << l->text();
    return out;
}

TEST(RuleImportSummary, AFileOfOnlyCommentsHasNoDetailsAndTheFooterIsTheNote)
{
    const ChineseWindow chinese;
    RuleFileParseResult r;
    r.skippedLines = 3;
    RuleImportSummary summary(r, kNote);
    EXPECT_EQ(labelText(summary, "rule_import_summary_headline"), QStringLiteral("可导入 0 条"));
    EXPECT_EQ(labelText(summary, "rule_import_summary_counts"), QStringLiteral("跳过注释/指令 3"));
    EXPECT_FALSE(summary.findChild<QWidget*>(QStringLiteral("rule_import_summary_toggle")));
    EXPECT_EQ(labelText(summary, "rule_import_summary_footer"), kNote);
}

TEST(RuleImportSummary, TheCountsLineNamesEachKindInItsOrder)
{
    const ChineseWindow chinese;
    RuleFileParseResult r;
    r.entries = { RuleEntry(QStringLiteral("a.example.com"), RuleEntryAction::direct) };
    r.localOnlyCount = 2;
    r.duplicateLines = 4;
    r.skippedLines = 5;
    r.rejectedLines = numbered("bad ", 6);
    r.serverFoldedCount = 7;
    EXPECT_EQ(RuleImportSummary::countsLine(r), QStringLiteral("仅本机生效 2 · 重复 4 · 跳过注释/指令 5 · 无法识别 6 · 云端合并 7"));
    EXPECT_EQ(RuleImportSummary::countsLine(RuleFileParseResult {}), QString());
}

TEST(RuleImportSummary, TheToggleShowsTheGroupsWithTheirHeadersSamplesAndWhatIsLeftOut)
{
    const ChineseWindow chinese;
    RuleFileParseResult r;
    for (const QString& line : numbered("keyword:x", 12))
        r.serverRejectedLines.append({ line, RuleRefusal::of(RuleRefusalKind::keywordForbiddenChar, QStringLiteral("/")) });
    r.localOnlyCount = 12;
    for (const QString& line : numbered("fold ", 3))
        r.serverFoldedConflicts.append({ line, QStringLiteral("domain:a.example"), RuleEntryAction::proxy });
    r.serverFoldedCount = 9;
    r.skippedDirectiveSamples = { QStringLiteral("MATCH,DIRECT") };
    r.rejectedLines = numbered("line ", 25);
    RuleImportSummary summary(r, kNote);
    summary.show();
    auto* toggle = summary.findChild<QWidget*>(QStringLiteral("rule_import_summary_toggle"));
    ASSERT_TRUE(toggle);
    auto* details = summary.findChild<QWidget*>(QStringLiteral("rule_import_summary_details"));
    ASSERT_TRUE(details);
    EXPECT_FALSE(details->isVisible()) << "collapsed at first";
    EXPECT_TRUE(toggle->findChild<QLabel*>()->text() == QStringLiteral("查看明细"));

    QTest::mouseClick(toggle, Qt::LeftButton, {}, toggle->rect().center());
    EXPECT_TRUE(details->isVisible());
    EXPECT_EQ(toggle->findChild<QLabel*>()->text(), QStringLiteral("收起明细"));

    const QStringList lines = detailTexts(summary);
    QStringList expected;
    expected << QStringLiteral("仅本机生效 · 不会同步到云端（12 条）");
    for (const QString& s : numbered("keyword:x", 12))
        expected << QStringLiteral("· ") + s + QStringLiteral("（关键词不能包含 \"/\"）");
    expected << QStringLiteral("云端会合并 · 动作以先出现的那条为准（示例 3 条）");
    for (const QString& s : numbered("fold ", 3))
        expected << QStringLiteral("· ") + s + QStringLiteral("（云端会与 \"domain:a.example\" 合并为同一条，动作以先出现的 proxy 为准）");
    expected << QStringLiteral("本机不支持的指令 · 已跳过（示例 1 条）") << QStringLiteral("· MATCH,DIRECT");
    expected << QStringLiteral("无法识别 · 已跳过（25 条）");
    for (const QString& s : numbered("line ", 20))
        expected << QStringLiteral("· ") + s;
    expected << QStringLiteral("· 还有 5 条未展示");
    EXPECT_EQ(lines, expected);

    EXPECT_EQ(labelText(summary, "rule_import_summary_footer"),
        QStringLiteral("「仅本机生效」的规则不会同步到云端；云端同步完成后，重启应用会以云端副本为准，这批规则需要重新导入。\n") + kNote);
    QTest::mouseClick(toggle, Qt::LeftButton, {}, toggle->rect().center());
    EXPECT_FALSE(details->isVisible());
}

TEST(RuleImportSummary, ALocalOnlyCountWithoutRejectedLinesHasNoLocalOnlyGroup)
{
    const ChineseWindow chinese;
    RuleFileParseResult r;
    r.localOnlyCount = 2;
    EXPECT_EQ(RuleImportSummary::countsLine(r), QStringLiteral("仅本机生效 2"));
    EXPECT_TRUE(RuleImportSummary::detailGroups(r).isEmpty());
    RuleImportSummary summary(r, kNote);
    EXPECT_FALSE(summary.findChild<QWidget*>(QStringLiteral("rule_import_summary_toggle")));
    EXPECT_TRUE(labelText(summary, "rule_import_summary_footer").startsWith(QStringLiteral("「仅本机生效」")));
}

} // namespace
