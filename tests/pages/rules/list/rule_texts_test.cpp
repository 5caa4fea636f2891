// The rule pages' wording of what routing hands over by kind: refusals, samples of a file with
// nothing to import, refused edits and imports, local statuses and blocked connects.

#include "app/pages/rules/texts/rule_texts.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_controller.h"

#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

class RuleTexts : public ::testing::Test {
protected:
    RuleTexts() { LocaleController::instance().setLocale(QLocale(QLocale::Chinese, QLocale::China)); }
    ~RuleTexts() override { LocaleController::instance().setLocale(QLocale(QLocale::English)); }
    static const AppLocalizations& t() { return AppLocalizations::of(); }
};

TEST_F(RuleTexts, EachRefusalReadsAsTheServiceWouldExplainIt)
{
    using K = RuleRefusalKind;
    const std::pair<RuleRefusal, const char*> rows[] = {
        { RuleRefusal::of(K::containsHash), "不能包含 #（服务端会当成注释截断）" },
        { RuleRefusal::of(K::blank), "内容为空" },
        { RuleRefusal::of(K::leadingMarker, QStringLiteral("[")), "不能以 [ 开头（服务端会当成注释/节标题整行丢弃）" },
        { RuleRefusal::of(K::controlChars), "含控制字符" },
        { RuleRefusal::of(K::lineTooLong), "整条超过 512 字节" },
        { RuleRefusal::of(K::geositeInvalid), "geosite 标签无效或超过 480 字节" },
        { RuleRefusal::of(K::geoipEmpty), "geoip 标签为空" },
        { RuleRefusal::of(K::geoipTooLong), "geoip 标签超过 64 字节" },
        { RuleRefusal::of(K::geoipInvalid), "geoip 标签只能是字母、数字、下划线和连字符（不支持 @ 属性）" },
        { RuleRefusal::of(K::domainEmpty), "域名为空" },
        { RuleRefusal::of(K::domainTooLong), "域名超过 253 字节" },
        { RuleRefusal::of(K::domainForbiddenChar, QStringLiteral("*")), "域名不能包含 \"*\"" },
        { RuleRefusal::of(K::domainEmptyLabel), "域名有空的分段（连续的点）" },
        { RuleRefusal::of(K::domainLabelTooLong, QStringLiteral("abc")), "域名分段 \"abc\" 超过 63 字节" },
        { RuleRefusal::of(K::keywordEmpty), "关键词为空" },
        { RuleRefusal::of(K::keywordTooLong), "关键词超过 128 字节" },
        { RuleRefusal::of(K::keywordForbiddenChar, QStringLiteral(",")), "关键词不能包含 \",\"" },
        { RuleRefusal::of(K::keywordForbiddenChar, QStringLiteral(" ")), "关键词不能包含 空格" },
        { RuleRefusal::of(K::regexEmpty), "正则为空" },
        { RuleRefusal::of(K::regexTooLong), "正则超过 480 个字符" },
        { RuleRefusal::of(K::regexControlChars), "正则含控制字符" },
        { RuleRefusal::byService(QStringLiteral("bad host"), 4210), "bad host" },
        { RuleRefusal::byService(QString(), 4210), "服务端拒收（4210）" },
        { RuleRefusal::byService(QString(), std::nullopt), "服务端拒收" },
    };
    for (const auto& [refusal, expected] : rows)
        EXPECT_EQ(ruleRefusalText(t(), refusal), QString::fromUtf8(expected)) << qPrintable(refusal.diagnostic());
}

TEST_F(RuleTexts, AFileWithNothingToImportShowsUpToThreeSamplesOfEachKind)
{
    EXPECT_EQ(ruleNothingImportableText(t(), parseRuleFile(u"# only\n; comments\n", RuleEntryAction::direct)),
        QStringLiteral("文件中没有可导入的规则"));
    EXPECT_EQ(ruleNothingImportableText(t(), parseRuleFile(u"w1\nw2\nw3\nw4\nMATCH,DIRECT\n", RuleEntryAction::direct)),
        QStringLiteral("文件中没有可导入的规则（如：w1、w2、w3 等）（含本机不支持的指令，如：MATCH,DIRECT）"));
    RuleFileParseResult refused;
    refused.serverRejectedLines = { { QStringLiteral("geoip:cn@x"), RuleRefusal::of(RuleRefusalKind::geoipInvalid) } };
    EXPECT_EQ(ruleNothingImportableText(t(), refused),
        QStringLiteral("文件中没有可导入的规则（含服务端不接受的规则，如：geoip:cn@x（geoip 标签只能是字母、数字、下划线和连字符（不支持 @ "
                       "属性）））"));
    EXPECT_EQ(ruleWithSamples(t(), QStringLiteral("x"), {}), QStringLiteral("x"));
    EXPECT_EQ(ruleWithSamples(t(), QStringLiteral("x"), { QStringLiteral("a"), QStringLiteral("b") }), QStringLiteral("x（如：a、b）"));

    LocaleController::instance().setLocale(QLocale(QLocale::English));
    const QStringList four = { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d") };
    EXPECT_EQ(ruleWithSamples(t(), QStringLiteral("x"), four), QStringLiteral("x (e.g. a, b, c, and more)"));
    EXPECT_EQ(ruleWithSamples(t(), QStringLiteral("x"), four.mid(0, 3), RuleSampleKind::directives),
        QStringLiteral("x (directives this device does not support, e.g. a, b, c)"));
}

TEST_F(RuleTexts, AParsedFilesFoldsAndRefusalsReadWithTheirRule)
{
    const RuleFileParseResult r
        = parseRuleFile(u"domain:*.shop.example\nDOMAIN-SUFFIX,shop.example,DIRECT\ngeoip:cn@x\n", RuleEntryAction::block);
    EXPECT_EQ(ruleFoldConflictTexts(t(), r.serverFoldedConflicts),
        QStringList { QStringLiteral(
            "DOMAIN-SUFFIX,shop.example,DIRECT（云端会与 \"domain:*.shop.example\" 合并为同一条，动作以先出现的 block 为准）") });
    EXPECT_EQ(ruleLineRefusalTexts(t(), r.serverRejectedLines),
        QStringList { QStringLiteral("geoip:cn@x（geoip 标签只能是字母、数字、下划线和连字符（不支持 @ 属性））") });
}

TEST_F(RuleTexts, ARefusedEditOrImportNamesAtMostThreeRules)
{
    using Kind = RuleEditRefused::Kind;
    const RuleRefusal geoip = RuleRefusal::of(RuleRefusalKind::geoipInvalid);
    const QList<RuleHostRefusal> four = { { QStringLiteral("a"), RuleRefusal::of(RuleRefusalKind::blank) }, { QStringLiteral("b"), geoip },
        { QStringLiteral("c"), RuleRefusal::of(RuleRefusalKind::regexEmpty) }, { QStringLiteral("d"), geoip } };
    const std::pair<RuleEditRefused, const char*> rows[] = {
        { RuleEditRefused(Kind::noneSupported), "这些规则本机都不支持，未做改动" },
        { RuleEditRefused(Kind::unusableAnywhere, four),
            "这些规则本机与服务端都用不了，未做改动：a（内容为空）；b（geoip 标签只能是字母、数字、下划线和连字符（不支持 @ 属性））；"
            "c（正则为空）" },
        { RuleEditRefused(Kind::fileNoLocalRules), "文件里没有本机支持的规则" },
        { RuleEditRefused(Kind::fileUnusableAnywhere, { { QStringLiteral("x"), RuleRefusal::byService(QString(), 4212) } }),
            "文件里的规则本机与服务端都用不了：x（服务端拒收（4212））" },
        { RuleEditRefused(Kind::fileNoCloudRules), "文件里没有可同步到云端的规则" },
        { RuleEditRefused(Kind::fileLocalOnly, { { QStringLiteral("geoip:cn@x"), geoip } }),
            "文件里的规则只能在本机生效，无法创建云端规则组：geoip:cn@x（geoip 标签只能是字母、数字、下划线和连字符（不支持 @ 属性））" },
    };
    for (const auto& [refused, expected] : rows)
        EXPECT_EQ(ruleEditRefusedText(t(), refused), QString::fromUtf8(expected));
    EXPECT_EQ(RuleEditRefused(Kind::unusableAnywhere, four).hosts().size(), 3);

    // Through the pages' one entry: a refused edit worded, another format error as it stands.
    EXPECT_EQ(ruleFormatErrorText(t(), std::make_exception_ptr(RuleEditRefused(Kind::fileNoCloudRules))),
        QStringLiteral("文件里没有可同步到云端的规则"));
    EXPECT_EQ(ruleFormatErrorText(t(), std::make_exception_ptr(RuleFormatError(QStringLiteral("Rule file does not contain any rules")))),
        QStringLiteral("Rule file does not contain any rules"));
    EXPECT_EQ(ruleFormatErrorText(t(), std::make_exception_ptr(std::runtime_error("x"))), std::nullopt);
}

TEST_F(RuleTexts, LocalStatusesAndBlockedConnects)
{
    EXPECT_EQ(ruleLocalStatusText(t(), RuleLocalStatus::contentFailed), QStringLiteral("规则内容校验、下载或解析失败，本次未生效"));
    EXPECT_EQ(ruleLocalStatusText(t(), RuleLocalStatus::keptLastGood), QStringLiteral("规则更新失败，当前连接继续使用上次可用版本"));
    EXPECT_EQ(ruleLocalStatusText(t(), RuleLocalStatus::editableContentFailed), QStringLiteral("规则内容校验或解析失败，本次未生效"));
    using R = RuleSubscriptionConnectBlocked::Reason;
    const std::pair<RuleSubscriptionConnectBlocked, const char*> rows[] = {
        { RuleSubscriptionConnectBlocked(R::metadataNotLoaded), "规则元数据尚未加载，无法安全建立连接" },
        { RuleSubscriptionConnectBlocked(R::loadTimedOut), "规则订阅加载超时，已取消本次连接以避免规则缺失" },
        { RuleSubscriptionConnectBlocked(R::contentUnusable), "规则订阅完整性校验或解析失败" },
        { RuleSubscriptionConnectBlocked(R::blockingGroupUnavailable, QStringLiteral("Ads")),
            "拦截规则“Ads”不可用，已取消本次连接以避免放行" },
    };
    for (const auto& [blocked, expected] : rows)
        EXPECT_EQ(ruleConnectBlockedText(t(), blocked), QString::fromUtf8(expected));
}

} // namespace
