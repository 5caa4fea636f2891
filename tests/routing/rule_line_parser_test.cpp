#include "app/routing/rules/routing_regex_unsupported.h"
#include "app/routing/rules/rule_line_parser.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/case_names.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <vector>

namespace {

struct LineCase {
    const char* line;
    // "domain:x", "ip:x" for an entry of that kind and value, "" for none
    const char* expected;
    int accepted, clash, comments, directives, rejected;
};

QString describe(const std::optional<RoutingEntry>& e)
{
    if (!e)
        return {};
    return (e->kind == RoutingEntryKind::ip ? QStringLiteral("ip=") : QStringLiteral("domain=")) + e->value;
}

class RuleLineCases : public ::testing::TestWithParam<LineCase> { };

TEST_P(RuleLineCases, YieldsTheEntryAndCountsExactlyItsOwnCounters)
{
    const LineCase& c = GetParam();
    RuleParseStats stats(QStringLiteral("t"));
    const auto entry = parseRuleLine(QString::fromUtf8(c.line), stats);
    EXPECT_EQ(describe(entry), QString::fromUtf8(c.expected)) << c.line;
    EXPECT_EQ(stats.accepted, c.accepted) << c.line;
    EXPECT_EQ(stats.clashConverted, c.clash) << c.line;
    EXPECT_EQ(stats.skippedComments, c.comments) << c.line;
    EXPECT_EQ(stats.skippedDirectives, c.directives) << c.line;
    EXPECT_EQ(stats.rejected, c.rejected) << c.line;
}

const LineCase kCases[] = {
    // comments and blanks
    { "\xEF\xBB\xBF# note", "", 0, 0, 1, 0, 0 },
    { "  ", "", 0, 0, 1, 0, 0 },
    { "// x", "", 0, 0, 1, 0, 0 },
    { "; x", "", 0, 0, 1, 0, 0 },
    // Clash lines
    { "DOMAIN-SUFFIX,video.example,PROXY", "domain=domain:video.example", 1, 1, 0, 0, 0 },
    { "domain-suffix,video.example", "domain=domain:video.example", 1, 1, 0, 0, 0 },
    { "DOMAIN,Video.EXAMPLE", "domain=full:Video.EXAMPLE", 1, 1, 0, 0, 0 },
    { "DOMAIN-KEYWORD,ads", "domain=keyword:ads", 1, 1, 0, 0, 0 },
    { "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "ip=10.0.0.0/8", 1, 1, 0, 0, 0 },
    { "IP-CIDR,10.0.0.0/33", "", 0, 0, 0, 0, 1 },
    { "IP-CIDR,300.1.1.1/8", "", 0, 0, 0, 0, 1 },
    { "IP-CIDR6,2001:db8::/32", "ip=2001:db8::/32", 1, 1, 0, 0, 0 },
    { "IP-CIDR6,2001:db8::/129", "", 0, 0, 0, 0, 1 },
    { "DOMAIN-REGEX,^a,b$,no-resolve", "domain=regexp:^a,b$", 1, 1, 0, 0, 0 },
    { "DOMAIN-REGEX,^a,b$,REJECT", "domain=regexp:^a,b$", 1, 1, 0, 0, 0 },
    { "DOMAIN-REGEX,^a,b$", "domain=regexp:^a,b$", 1, 1, 0, 0, 0 },
    { "DOMAIN-REGEX,^a,b$,DIRECT,no-resolve", "domain=regexp:^a,b$", 1, 1, 0, 0, 0 },
    { "MATCH,DIRECT", "", 0, 0, 0, 1, 0 },
    { "RULE-SET,ads,REJECT", "", 0, 0, 0, 1, 0 },
    { "PROCESS-NAME,curl,DIRECT", "", 0, 0, 0, 1, 0 },
    { "AND,((DOMAIN,a)),DIRECT", "", 0, 0, 0, 0, 1 },
    { "GEOSITE,category-games@cn,DIRECT", "domain=geosite:category-games@cn", 1, 1, 0, 0, 0 },
    { "GEOIP,c n,DIRECT", "", 0, 0, 0, 0, 1 },
    { "GEOIP,CN", "ip=geoip:CN", 1, 1, 0, 0, 0 },
    { "DOMAIN-SUFFIX,", "", 0, 0, 0, 0, 1 },
    { "DOMAIN-SUFFIX, ,PROXY", "", 0, 0, 0, 0, 1 },
    // bare hosts and addresses
    { "a.example", "domain=domain:a.example", 1, 0, 0, 0, 0 },
    { "a.b", "domain=domain:a.b", 1, 0, 0, 0, 0 },
    { "ab", "", 0, 0, 0, 0, 1 },
    { "1.2.3.4", "ip=1.2.3.4", 1, 0, 0, 0, 0 },
    { "1.2.3", "", 0, 0, 0, 0, 1 },
    { "1.2.3.256", "", 0, 0, 0, 0, 1 },
    { "1.2.3.4/32", "ip=1.2.3.4/32", 1, 0, 0, 0, 0 },
    { "1.2.3.4/1/2", "", 0, 0, 0, 0, 1 },
    { "1.2.3.4/+8", "", 0, 0, 0, 0, 1 },
    { "::1", "ip=::1", 1, 0, 0, 0, 0 },
    { ".a.example", "", 0, 0, 0, 0, 1 },
    { "a.example.", "", 0, 0, 0, 0, 1 },
    { "a example.com", "", 0, 0, 0, 0, 1 },
    { "*.cdn.example", "domain=domain:*.cdn.example", 1, 0, 0, 0, 0 },
    { "\xD9\xA1.\xD9\xA2.\xD9\xA3.\xD9\xA4", "domain=domain:\xD9\xA1.\xD9\xA2.\xD9\xA3.\xD9\xA4", 1, 0, 0, 0, 0 },
    // prefixed forms
    { "domain:", "", 0, 0, 0, 0, 1 },
    { "geosite:", "", 0, 0, 0, 0, 1 },
    { "geosite:cn@", "", 0, 0, 0, 0, 1 },
    { "geosite:@cn", "", 0, 0, 0, 0, 1 },
    { "geosite:!cn", "domain=geosite:!cn", 1, 0, 0, 0, 0 },
    { "GeoIP:CN", "ip=geoip:CN", 1, 0, 0, 0, 0 },
    { "DOMAIN:Example.COM", "domain=domain:Example.COM", 1, 0, 0, 0, 0 },
    { "full:  a.example  ", "domain=full:a.example", 1, 0, 0, 0, 0 },
    { "keyword:x y", "domain=keyword:x y", 1, 0, 0, 0, 0 },
    { "regexp:^A$", "domain=regexp:^A$", 1, 0, 0, 0, 0 },
    { "geoip:a b", "", 0, 0, 0, 0, 1 },
    { "http://a.example", "", 0, 0, 0, 0, 1 },
    // prefix lengths: any run of decimal digits, leading zeros included, within the family's limit
    { "1.2.3.4/0", "ip=1.2.3.4/0", 1, 0, 0, 0, 0 },
    { "1.2.3.4/0000000032", "ip=1.2.3.4/0000000032", 1, 0, 0, 0, 0 },
    { "1.2.3.4/00000000033", "", 0, 0, 0, 0, 1 },
    { "2001:db8::/000000000128", "ip=2001:db8::/000000000128", 1, 0, 0, 0, 0 },
    { "2001:db8::/99999999999999999999", "", 0, 0, 0, 0, 1 },
};

INSTANTIATE_TEST_SUITE_P(Lines, RuleLineCases, ::testing::ValuesIn(kCases), [](const auto& info) { return textCaseName(info.param.line); });

TEST(RuleLineParser, ALeadingByteOrderMarkIsDropped)
{
    RuleParseStats stats;
    EXPECT_FALSE(parseRuleLine(QChar(0xFEFF) + QStringLiteral("# note"), stats));
    EXPECT_EQ(stats.skippedComments, 1);
    const auto entry = parseRuleLine(QChar(0xFEFF) + QStringLiteral("a.example"), stats);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value, QStringLiteral("domain:a.example"));
}

TEST(RuleLineParser, ADomainOf254CharactersIsRejectedAnd253Accepted)
{
    RuleParseStats stats;
    const QString base = QString(249, QLatin1Char('a')) + QStringLiteral(".com"); // 253
    EXPECT_TRUE(parseRuleLine(base, stats));
    EXPECT_FALSE(parseRuleLine(QLatin1Char('b') + base, stats));
}

TEST(RuleLineParser, RejectionSamplesStopAtFiveAndCutLongLines)
{
    RuleParseStats stats;
    const QString longLine = QString(200, QLatin1Char('z'));
    parseRuleLine(longLine, stats);
    for (int i = 0; i < 5; ++i)
        parseRuleLine(QStringLiteral("bad%1").arg(i), stats);
    EXPECT_EQ(stats.rejected, 6);
    ASSERT_EQ(stats.rejectedSamples.size(), 5);
    EXPECT_EQ(stats.rejectedSamples[0], QString(117, QLatin1Char('z')) + QStringLiteral("..."));
    EXPECT_EQ(stats.rejectedSamples[4], QStringLiteral("bad3"));
    // The sample is the trimmed, prefix-normalised rule.
    RuleParseStats other;
    parseRuleLine(QStringLiteral("  GEOSITE:a b "), other);
    EXPECT_EQ(other.rejectedSamples, QStringList { QStringLiteral("geosite:a b") });
}

TEST(RuleLineParser, WildcardsExpandIntoAnchoredExpressions)
{
    const ParsedRuleSet set = parseRuleLines({ QStringLiteral("*.cdn.example"), QStringLiteral("full:*.cdn.example"),
                                                 QStringLiteral("domain:cdn.example"), QStringLiteral("domain:a*b.example") },
        QStringLiteral("t"));
    EXPECT_EQ(set.domains,
        (QStringList { QStringLiteral("regexp:^(?:[^.]+\\.)*[^.]+\\.cdn\\.example$"), QStringLiteral("regexp:^[^.]+\\.cdn\\.example$"),
            QStringLiteral("domain:cdn.example"), QStringLiteral("regexp:^(?:[^.]+\\.)*a\\*b\\.example$") }));
}

// What an expanded wildcard matches, and what it must not, tried on host names with an
// anchored match as the core applies a "regexp:" rule to the whole domain.
struct WildcardCase {
    const char* rule;
    std::vector<const char*> matching;
    std::vector<const char*> notMatching;
};

TEST(RuleLineParser, ExpandedWildcardsMatchTheirHostsAndNoOthers)
{
    const WildcardCase cases[] = {
        { "*.cdn.example", { "a.cdn.example", "x.y.cdn.example", "a-b.cdn.example" },
            { "cdn.example", ".cdn.example", "a.cdn.example.evil", "a.cdnxexample", "acdn.example", "a.b.cdn.examples" } },
        { "full:*.cdn.example", { "a.cdn.example", "1.cdn.example" }, { "x.y.cdn.example", "cdn.example", "a.cdn.example.evil" } },
        { "domain:img.*.example", { "img.eu.example", "a.img.eu.example" }, { "img.example", "img.eu.west.example", "imgx.eu.example" } },
        { "DOMAIN-SUFFIX,*.a+b.example", { "x.a+b.example" }, { "x.aab.example", "x.ab.example", "x.a+b+example" } },
        { "domain:a*b.example", { "a*b.example", "x.a*b.example" }, { "ab.example", "aXb.example", "aaab.example" } },
        { "full:*", { "localhost", "a" }, { "a.b", "" } },
    };
    for (const WildcardCase& c : cases) {
        SCOPED_TRACE(c.rule);
        const ParsedRuleSet set = parseRuleLines({ QString::fromUtf8(c.rule) }, QStringLiteral("t"));
        ASSERT_EQ(set.domains.size(), 1);
        const QString rule = set.domains.first();
        ASSERT_TRUE(rule.startsWith(QStringLiteral("regexp:"))) << rule.toStdString();
        const QRegularExpression pattern(rule.mid(7));
        ASSERT_TRUE(pattern.isValid()) << pattern.errorString().toStdString();
        for (const char* host : c.matching)
            EXPECT_TRUE(pattern.match(QString::fromUtf8(host)).hasMatch()) << host;
        for (const char* host : c.notMatching)
            EXPECT_FALSE(pattern.match(QString::fromUtf8(host)).hasMatch()) << host;
    }
}

TEST(RuleLineParser, ListsKeepFirstOccurrencesAndSortKinds)
{
    const ParsedRuleSet set
        = parseRuleLines({ QStringLiteral("a.example"), QStringLiteral("10.0.0.0/8"), QStringLiteral("domain:a.example"),
                             QStringLiteral("b.example"), QStringLiteral("IP-CIDR,10.0.0.0/8"), QStringLiteral("geoip:cn") },
            QStringLiteral("t"));
    EXPECT_EQ(set.domains, (QStringList { QStringLiteral("domain:a.example"), QStringLiteral("domain:b.example") }));
    EXPECT_EQ(set.ips, (QStringList { QStringLiteral("10.0.0.0/8"), QStringLiteral("geoip:cn") }));

    // Every domain form stays in the list, the geographic ones in both dialects.
    const ParsedRuleSet forms = parseRuleLines(
        { QStringLiteral("geosite:cn"), QStringLiteral("full:c.example"), QStringLiteral("keyword:ads"), QStringLiteral("regexp:^x$"),
            QStringLiteral("GEOSITE,category-games@cn,DIRECT"), QStringLiteral("GEOSITE,cn") },
        QStringLiteral("t"));
    EXPECT_EQ(forms.domains,
        (QStringList { QStringLiteral("geosite:cn"), QStringLiteral("full:c.example"), QStringLiteral("keyword:ads"),
            QStringLiteral("regexp:^x$"), QStringLiteral("geosite:category-games@cn") }));
    EXPECT_TRUE(forms.ips.isEmpty());
}

TEST(RuleLineParser, StatisticsLineOnlyForListsThatNeededWork)
{
    AppLogCapture log;
    parseRuleLines({ QStringLiteral("domain:a.example"), QStringLiteral("geoip:cn") }, QStringLiteral("clean"));
    EXPECT_TRUE(log.messages().isEmpty());
    parseRuleLines({ QStringLiteral("# c"), QStringLiteral("DOMAIN,a.example"), QStringLiteral("MATCH,DIRECT"), QStringLiteral("x"),
                       QStringLiteral("y") },
        QStringLiteral("block(combined)"));
    EXPECT_EQ(log.messages(),
        QStringList { QStringLiteral("[RoutingRulesParse] block(combined): accepted=1 clash→v2ray=1 skip(comment)=1 skip(directive)=1 "
                                     "rejected=2; samples=\"x\", \"y\"") });
}

TEST(RuleLineParser, TierOverlapsAndChinaDirectShadowingAreLogged)
{
    AppLogCapture log;
    logRuleTierOverlaps({ QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d") },
        { QStringLiteral("d"), QStringLiteral("c"), QStringLiteral("b"), QStringLiteral("a") }, { QStringLiteral("z") });
    logRuleTierOverlaps({ QStringLiteral("p") }, { QStringLiteral("q") }, { QStringLiteral("p"), QStringLiteral("q") },
        QStringLiteral("direct"), QStringLiteral("proxy"));
    logCnDirectShadowing(
        { QStringLiteral("geoip:cn") }, { QStringLiteral("x"), QStringLiteral("geosite:cn"), QStringLiteral("geosite:tld-cn") });
    EXPECT_EQ(log.messages(),
        (QStringList {
            QStringLiteral("[RoutingRulesParse] block ∩ direct = 4 entries (block wins by tier order). Samples: \"a\", \"b\", \"c\""),
            QStringLiteral("[RoutingRulesParse] block ∩ proxy = 1 entries (proxy wins). Samples: \"p\""),
            QStringLiteral("[RoutingRulesParse] direct ∩ proxy = 1 entries (direct wins by tier order). Samples: \"q\""),
            QStringLiteral("[RoutingRulesParse] Tier 2B (Local CN-direct) shadows 2 airport proxy entries — these will always go direct, "
                           "never proxy: \"geosite:cn\", \"geosite:tld-cn\""),
            QStringLiteral("[RoutingRulesParse] Tier 2B (Local CN-direct) shadows 1 airport block entries — these will always go direct, "
                           "never block: \"geoip:cn\"") }));
}

TEST(RuleLineParser, RegexUnsupportedErrorCarriesItsCountInTheMessage)
{
    const RoutingRegexUnsupported error(3);
    EXPECT_EQ(error.code(), QStringLiteral("routing_regex_unsupported"));
    EXPECT_EQ(error.ruleCount(), 3);
    EXPECT_EQ(error.message(),
        QStringLiteral("routing_regex_unsupported: the active kernel did not advertise regular-expression routing support for 3 rule(s). "
                       "Update the app runtime or remove regexp:, DOMAIN-REGEX, and wildcard domain rules."));
}

} // namespace
