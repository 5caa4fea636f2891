#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/normalization_plan.h"
#include "app/routing/rule_sets/rule_entry_validation.h"
#include "app/routing/rules/rule_line_parser.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

// The upload form or the refusal of a host as the editor would check it.
QString check(const QString& host)
{
    RuleParseStats stats;
    const auto entry = parseRuleLine(host, stats);
    const RuleEntryValidation v = validateRuleEntry(entry ? entry->value : host, host);
    return v.value ? QStringLiteral("ok ") + *v.value : QStringLiteral("refused ") + v.error->diagnostic();
}

struct ValidationCase {
    QString host;
    QString expected;
};

TEST(RuleEntryValidation, UploadFormsAndRefusals)
{
    const QString label64 = QString(64, QLatin1Char('a'));
    const ValidationCase cases[] = {
        { QStringLiteral("domain:a.example # note"), QStringLiteral("refused contains \"#\"") },
        { QStringLiteral("   "), QStringLiteral("refused blank") },
        { QStringLiteral("[section]"), QStringLiteral("refused begins with \"[\"") },
        { QStringLiteral("!x.example"), QStringLiteral("refused begins with \"!\"") },
        { QStringLiteral("\"\""), QStringLiteral("refused blank") },
        { QStringLiteral("a\u0001b.example"), QStringLiteral("refused control characters") },
        { QStringLiteral("keyword:") + QString(520, QLatin1Char('k')), QStringLiteral("refused over 512 bytes") },
        { QStringLiteral("domain:*.Shop.LOCAL."), QStringLiteral("ok domain:shop.local") },
        { QStringLiteral("domain:+.a..b"), QStringLiteral("refused domain has an empty label") },
        { QStringLiteral("domain:") + label64 + QStringLiteral(".com"), QStringLiteral("refused domain label over 63 bytes: ") + label64 },
        { QStringLiteral("full:a*b.example"), QStringLiteral("refused domain contains \"*\"") },
        { QStringLiteral("DOMAIN-SUFFIX,Shop.local"), QStringLiteral("ok domain:shop.local") },
        { QStringLiteral("geoip:CN"), QStringLiteral("ok ip:geoip:cn") },
        { QStringLiteral("geoip:cn@x"), QStringLiteral("refused invalid geoip tag") },
        { QStringLiteral("geosite:Category-Games@CN"), QStringLiteral("ok geosite:category-games@cn") },
        { QStringLiteral("keyword:a b"), QStringLiteral("refused keyword contains \" \"") },
        { QStringLiteral("keyword:a/b"), QStringLiteral("refused keyword contains \"/\"") },
        { QStringLiteral("keyword:AdS"), QStringLiteral("ok keyword:ads") },
        { QStringLiteral("2001:db8::1"), QStringLiteral("ok ip:2001:db8::1/128") },
        { QStringLiteral("1.2.3.4"), QStringLiteral("ok ip:1.2.3.4/32") },
        { QStringLiteral("1.2.3.0/024"), QStringLiteral("ok ip:1.2.3.0/24") },
        { QStringLiteral("regexp:^A$"), QStringLiteral("ok regexp:^A$") },
        // The whole line's 512-byte limit comes first, so many CJK characters never reach the pattern check.
        { QStringLiteral("regexp:") + QString(200, QChar(0x4E2D)), QStringLiteral("refused over 512 bytes") },
        { QStringLiteral("regexp:") + QString(481, QLatin1Char('a')), QStringLiteral("refused regular expression over 480 characters") },
    };
    for (const ValidationCase& c : cases)
        EXPECT_EQ(check(c.host), c.expected) << qPrintable(c.host);
}

TEST(RuleEntryValidation, DirectCheckersOnTheirOwnInputs)
{
    EXPECT_EQ(normalizeIpRule(u"1.2.3.0/x").value, QStringLiteral("ip:1.2.3.0/x"));
    EXPECT_EQ(checkGeoipTag(u"").error, RuleRefusal::of(RuleRefusalKind::geoipEmpty));
    EXPECT_EQ(checkGeoipTag(u"::cn").value, QStringLiteral("cn"));
    EXPECT_EQ(checkGeoipTag(QString(65, QLatin1Char('c'))).error, RuleRefusal::of(RuleRefusalKind::geoipTooLong));
    EXPECT_EQ(checkGeositeTag(u"a b").error, RuleRefusal::of(RuleRefusalKind::geositeInvalid));
    EXPECT_EQ(checkDomainRule(u"a:b").error, RuleRefusal::of(RuleRefusalKind::domainForbiddenChar, QStringLiteral(":")));
    EXPECT_EQ(checkDomainRule(u"..").error, RuleRefusal::of(RuleRefusalKind::domainEmpty));
    EXPECT_EQ(checkDomainRule(QString(254, QLatin1Char('a'))).error, RuleRefusal::of(RuleRefusalKind::domainTooLong));
    EXPECT_EQ(checkKeywordRule(u"\"\"").error, RuleRefusal::of(RuleRefusalKind::keywordEmpty));
    // The pattern limit counts code points, not bytes.
    EXPECT_EQ(checkRegexRule(QString(480, QChar(0x4E2D))).value, QString(480, QChar(0x4E2D)));
    EXPECT_EQ(checkRegexRule(QString(481, QChar(0x4E2D))).error, RuleRefusal::of(RuleRefusalKind::regexTooLong));
    EXPECT_EQ(checkRegexRule(QString::fromUcs4(U"\U0001F600").repeated(480)).error, std::nullopt);
    EXPECT_EQ(checkRegexRule(u" ").error, RuleRefusal::of(RuleRefusalKind::regexEmpty));
    EXPECT_EQ(checkRegexRule(u"a\u0085b").error, RuleRefusal::of(RuleRefusalKind::regexControlChars));
    EXPECT_EQ(stripQuotes(u" \"'x'\" "), QStringLiteral("x"));
    EXPECT_EQ(asciiLower(u"ÄBc"), QStringLiteral("Äbc"));
}

TEST(RuleEntryValidation, IdentityKeysAndClientDeduplication)
{
    EXPECT_EQ(ruleEntryKey(QStringLiteral("DOMAIN-SUFFIX,Shop.local")), ruleEntryKey(QStringLiteral("shop.local")));
    EXPECT_EQ(ruleEntryKey(QStringLiteral("shop.local")), QStringLiteral("domain:shop.local"));
    EXPECT_NE(ruleEntryKey(QStringLiteral("regexp:^A$")), ruleEntryKey(QStringLiteral("regexp:^a$")));
    EXPECT_EQ(ruleEntryKey(QStringLiteral("  not a rule ")), QStringLiteral("not a rule"));

    const RuleEntryList deduped = dedupeRuleEntries({ RuleEntry(QStringLiteral("Shop.local"), RuleEntryAction::direct),
        RuleEntry(QStringLiteral("DOMAIN-SUFFIX,shop.LOCAL,PROXY"), RuleEntryAction::proxy),
        RuleEntry(QStringLiteral("b.example"), RuleEntryAction::block),
        RuleEntry(QStringLiteral("domain:*.b.example"), RuleEntryAction::block) });
    ASSERT_EQ(deduped.size(), 2);
    EXPECT_EQ(deduped[0].host, QStringLiteral("Shop.local"));
    EXPECT_EQ(deduped[1].host, QStringLiteral("b.example"));
}

QStringList hosts(int n)
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out.append(QStringLiteral("h%1.example").arg(i));
    return out;
}

RuleEntryList entriesFor(const QStringList& names)
{
    RuleEntryList out;
    for (const QString& h : names)
        out.append(RuleEntry(h, RuleEntryAction::direct));
    return out;
}

TEST(NormalizationPlan, ParsesOnlyPlansThatKeepTheirInvariants)
{
    const QStringList h = hosts(5);
    const auto plan = [&](const char* text) { return NormalizationPlan::parse(Json::parse(text), h); };
    const auto good = plan(R"({"entry_count":5,"accepted_count":2,"reject":[{"indexes":[1],"message":" bad "},{"indexes":[4],"code":4210}],
        "fold":[{"into":0,"indexes":[3]}]})");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->rejects().value(1), RuleRefusal::byService(QStringLiteral("bad"), std::nullopt));
    EXPECT_EQ(good->rejects().value(4), RuleRefusal::byService(QString(), 4210));
    EXPECT_EQ(good->folds().value(3), 0);
    EXPECT_EQ(good->dropped(), (QSet<int> { 1, 3, 4 }));
    EXPECT_EQ(good->rejectedCount(), 2);
    EXPECT_EQ(good->foldedCount(), 1);
    EXPECT_EQ(plan(R"({"entry_count":5,"accepted_count":4,"reject":[{"indexes":[0]}]})")->rejects().value(0),
        RuleRefusal::byService(QString(), std::nullopt));
    EXPECT_TRUE(plan(R"({"entry_count":5,"accepted_count":5})"));
    EXPECT_TRUE(plan(R"({"entry_count":5,"accepted_count":5,"reject":[{"indexes":[]}]})"));

    for (const char* bad : {
             R"({"entry_count":4,"accepted_count":4})",
             R"({"entry_count":5,"accepted_count":6})",
             R"({"entry_count":5,"accepted_count":4})",
             R"({"entry_count":5,"accepted_count":4,"fold":[{"into":2,"indexes":[1]}]})",
             R"({"entry_count":5,"accepted_count":4,"fold":[{"into":0,"indexes":[]}]})",
             R"({"entry_count":5,"accepted_count":3,"reject":[{"indexes":[1]},{"indexes":[1]}]})",
             R"({"entry_count":5,"accepted_count":3,"reject":[{"indexes":[0]}],"fold":[{"into":0,"indexes":[1]}]})",
             R"({"entry_count":5,"accepted_count":3,"fold":[{"into":0,"indexes":[1]},{"into":1,"indexes":[2]}]})",
             R"({"entry_count":5,"accepted_count":4,"reject":[{"indexes":[5]}]})",
             R"({"entry_count":5,"accepted_count":4,"reject":"x"})",
             R"({"entry_count":"5","accepted_count":5})",
         })
        EXPECT_FALSE(plan(bad)) << bad;
    EXPECT_THROW(plan(R"({"entry_count":5,"accepted_count":4,"reject":[{"indexes":[0],"message":7}]})"), RuleFormatError);
}

TEST(NormalizationPlan, AppliesOnlyToItsOwnBatchAndLogsTheFallback)
{
    AppLogCapture log;
    const QStringList h = hosts(4);
    const auto plan = NormalizationPlan::parse(Json::parse(R"({"entry_count":4,"accepted_count":3,"reject":[{"indexes":[2]}]})"), h);
    ASSERT_TRUE(plan);
    const NormalizationCounters before = normalizationCounters();
    const RuleEntryList kept = applyNormalizationPlan(entriesFor(h), plan);
    ASSERT_EQ(kept.size(), 3);
    EXPECT_EQ(kept[2].host, QStringLiteral("h3.example"));
    EXPECT_EQ(normalizationCounters().negotiated, before.negotiated + 1);
    EXPECT_TRUE(log.messages().isEmpty());

    QStringList other = h;
    other[1] = QStringLiteral("changed.example");
    const RuleEntryList fallback = applyNormalizationPlan(entriesFor(other), plan);
    EXPECT_EQ(fallback.size(), 4);
    ASSERT_EQ(log.messages().size(), 1);
    EXPECT_EQ(log.messages()[0],
        QStringLiteral("[RuleNormalization] 归一化协商不可用，回落到客户端镜像去重：协商结果与本批条目不对齐（planHosts=4 batch=4） "
                       "(negotiated=%1 fellBack=%2) "
                       "—— 含中文域名 / IPv6 等价写法的规则文件在此模式下仍可能被服务端判为重复而整单 4201")
            .arg(before.negotiated + 1)
            .arg(before.fellBack + 1));
}

} // namespace
