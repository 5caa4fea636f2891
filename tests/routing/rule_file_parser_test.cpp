#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/rule_file_parser.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

RuleFileParseResult parse(const QString& text, RuleEntryAction defaultAction = RuleEntryAction::proxy)
{
    return parseRuleFile(text, defaultAction);
}

QStringList hostsOf(const RuleEntryList& entries)
{
    QStringList out;
    for (const RuleEntry& e : entries)
        out.append(e.host + QLatin1Char('=') + wireText(e.action));
    return out;
}

TEST(RuleFileParser, ClashDocumentsPlainListsAndComments)
{
    const QString file = QStringLiteral("payload:\n"
                                        "  - 'DOMAIN-SUFFIX,it''s.example,DIRECT'\n"
                                        "  - \"IP-CIDR,10.0.0.0/8,PROXY,no-resolve\"\n"
                                        "  - IP-CIDR,11.0.0.0/8,no-resolve\n"
                                        "# comment\n"
                                        "  '# quoted comment'\n"
                                        "; semi\n"
                                        "// slashes\n"
                                        "\uFEFFplain.example\n"
                                        "MATCH,PROXY\n"
                                        "ads.test,REJECT\n");
    const RuleFileParseResult r = parse(file);
    EXPECT_EQ(hostsOf(r.entries),
        (QStringList { QStringLiteral("domain:it's.example=direct"), QStringLiteral("10.0.0.0/8=proxy"), QStringLiteral("11.0.0.0/8=proxy"),
            QStringLiteral("domain:plain.example=proxy") }));
    EXPECT_EQ(r.rejectedLines, QStringList { QStringLiteral("ads.test,REJECT") });
    EXPECT_EQ(r.skippedDirectiveSamples, QStringList { QStringLiteral("MATCH,PROXY") });
    // payload:, four comments, MATCH and the empty last line
    EXPECT_EQ(r.skippedLines, 7);
    EXPECT_EQ(hostsOf(r.uploadableEntries), hostsOf(r.entries));
}

TEST(RuleFileParser, LineEndsAndTrailingNewlines)
{
    const RuleFileParseResult lf = parse(QStringLiteral("a.example\nb.example\n"));
    const RuleFileParseResult crlf = parse(QStringLiteral("a.example\r\nb.example\r\n"));
    EXPECT_EQ(hostsOf(lf.entries), hostsOf(crlf.entries));
    EXPECT_EQ(lf.skippedLines, 1);
    EXPECT_EQ(crlf.skippedLines, 1);
    // A lone CR is no line end: the text is one line, and a host name may hold it.
    const RuleFileParseResult loneCr = parse(QStringLiteral("a.example\rb.example"));
    EXPECT_EQ(hostsOf(loneCr.entries), QStringList { QStringLiteral("domain:a.example\rb.example=proxy") });
}

TEST(RuleFileParser, DuplicatesConflictsAndFoldsAreCountedApart)
{
    const RuleFileParseResult r = parse(QStringLiteral("DOMAIN-SUFFIX,ads.test,DIRECT\n"
                                                       "ads.test,DIRECT\n"
                                                       "DOMAIN-SUFFIX,ads.test,DIRECT\n"
                                                       "DOMAIN-SUFFIX,ADS.test,REJECT\n"
                                                       "domain:*.shop.example\n"
                                                       "DOMAIN-SUFFIX,shop.example,DIRECT\n"
                                                       "geoip:cn@x\n"),
        RuleEntryAction::block);
    EXPECT_EQ(r.duplicateLines, 1);
    EXPECT_EQ(r.conflictingLines, QStringList { QStringLiteral("DOMAIN-SUFFIX,ADS.test,REJECT") });
    EXPECT_EQ(r.rejectedLines, QStringList { QStringLiteral("ads.test,DIRECT") });
    EXPECT_EQ(r.entries.size(), 4);
    EXPECT_EQ(r.serverFoldedCount, 1);
    EXPECT_EQ(r.serverFoldedConflicts,
        (QList<RuleFoldConflict> {
            { QStringLiteral("DOMAIN-SUFFIX,shop.example,DIRECT"), QStringLiteral("domain:*.shop.example"), RuleEntryAction::block } }));
    EXPECT_EQ(r.localOnlyCount, 1);
    EXPECT_EQ(r.serverRejectedLines,
        (QList<RuleLineRefusal> { { QStringLiteral("geoip:cn@x"), RuleRefusal::of(RuleRefusalKind::geoipInvalid) } }));
    EXPECT_EQ(r.localOnlySamples, r.serverRejectedLines);
    EXPECT_EQ(hostsOf(r.uploadableEntries),
        (QStringList { QStringLiteral("domain:ads.test=direct"), QStringLiteral("domain:*.shop.example=block") }));
}

TEST(RuleFileParser, SamplesAreCappedAndLongLinesAbbreviated)
{
    QString file;
    for (int i = 0; i < 7; ++i)
        file += QStringLiteral("SRC-PORT,%1,DIRECT\n").arg(i);
    const QString longLine = QStringLiteral("x") + QString(160, QLatin1Char('y'));
    file += longLine;
    const RuleFileParseResult r = parse(file);
    EXPECT_EQ(r.skippedLines, 7);
    EXPECT_EQ(r.skippedDirectiveSamples.size(), 5);
    ASSERT_EQ(r.rejectedLines.size(), 1);
    EXPECT_EQ(r.rejectedLines[0], longLine.left(157) + QStringLiteral("..."));
    EXPECT_EQ(r.rejectedLines[0].size(), 160);
    EXPECT_EQ(abbreviateRuleLine(QString(160, QLatin1Char('z'))).size(), 160);
}

TEST(RuleFileParser, EntryLimitCountsDistinctRulesOnly)
{
    QString file;
    file.reserve(200001 * 12);
    for (int i = 0; i < 200000; ++i)
        file += QStringLiteral("h%1.ex\n").arg(i);
    for (int i = 0; i < 1000; ++i)
        file += QStringLiteral("h1.ex\n");
    const RuleFileParseResult r = parse(file);
    EXPECT_EQ(r.entries.size(), 200000);
    EXPECT_EQ(r.duplicateLines, 1000);
    try {
        parse(file + QStringLiteral("one.more"));
        ADD_FAILURE() << "the 200,001st rule was taken";
    } catch (const RuleFormatError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Rule file exceeds the 200,000 entry limit"));
    }
}

class RuleFileLimits : public ::testing::Test { };

TEST_F(RuleFileLimits, SizeLimitAndWorkerGiveTheSameResults)
{
    const QByteArray tooBig(5242881, '#');
    const Future<RuleFileParseResult> refused = parseRuleFileBytes(tooBig, RuleEntryAction::direct);
    ASSERT_TRUE(refused.isReady());
    try {
        refused.result();
        ADD_FAILURE();
    } catch (const RuleFormatError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Rule file exceeds the 5 MiB local limit"));
    }
    const Future<RuleFileParseResult> exact = parseRuleFileBytes(QByteArray(5242880, '#'), RuleEntryAction::direct);
    ASSERT_TRUE(waitUntilReady(exact, 60000));
    EXPECT_EQ(exact.result().skippedLines, 1);

    // 131,072 bytes parse inline (ready at once), one byte more goes to a worker.
    QByteArray inlineBytes = "a.example\nb.example\n";
    inlineBytes += QByteArray(131072 - inlineBytes.size(), '#');
    const Future<RuleFileParseResult> inl = parseRuleFileBytes(inlineBytes, RuleEntryAction::direct);
    EXPECT_TRUE(inl.isReady());
    const Future<RuleFileParseResult> worker = parseRuleFileBytes(inlineBytes + '#', RuleEntryAction::direct);
    EXPECT_FALSE(worker.isReady());
    ASSERT_TRUE(waitUntilReady(worker));
    EXPECT_EQ(hostsOf(inl.result().entries), hostsOf(worker.result().entries));

    const Future<RuleFileParseResult> notUtf8 = parseRuleFileBytes(QByteArray("a.example\n\xFF\xFE"), RuleEntryAction::direct);
    ASSERT_TRUE(notUtf8.isReady());
    EXPECT_THROW(notUtf8.result(), RuleFormatError);
    const Future<RuleFileParseResult> latin1 = parseRuleFileBytes(QByteArray("caf\xE9.example\n"), RuleEntryAction::direct);
    EXPECT_THROW(latin1.result(), RuleFormatError);
    const Future<RuleFileParseResult> textTooLong = parseRuleFileText(QString(5242881, QLatin1Char('#')), RuleEntryAction::direct);
    EXPECT_THROW(textTooLong.result(), RuleFormatError);
}

TEST_F(RuleFileLimits, AMillionLinesOfCommentsParseWithinTheLimit)
{
    QByteArray file;
    file.reserve(2000000);
    for (int i = 0; i < 1000000; ++i)
        file += "#\n";
    const Future<RuleFileParseResult> r = parseRuleFileBytes(file, RuleEntryAction::direct);
    ASSERT_TRUE(waitUntilReady(r, 60000));
    EXPECT_EQ(r.result().skippedLines, 1000001);
    EXPECT_TRUE(r.result().entries.isEmpty());
}

} // namespace
