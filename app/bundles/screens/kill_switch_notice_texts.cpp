#include "app/bundles/screens/kill_switch_notice_texts.h"

#include "app/bundles/bundle_runtime.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"

namespace KillSwitchNoticeTexts {

namespace {

const AppLocalizations& killSwitchNoticeTextsTexts(bool chinese)
{
    return lookupAppLocalizations(chinese ? QLocale(QLocale::Chinese, QLocale::China) : QLocale(QLocale::English));
}

} // namespace

QString reasonEmoji(const QString& code)
{
    if (code == QLatin1String("abuse"))
        return QString::fromUtf8("\xF0\x9F\x9A\xAB");
    if (code == QLatin1String("compliance"))
        return QString::fromUtf8("\xE2\x9A\x96\xEF\xB8\x8F");
    if (code == QLatin1String("fraud"))
        return QString::fromUtf8("\xF0\x9F\x9B\x91");
    if (code == QLatin1String("user_request"))
        return QString::fromUtf8("\xF0\x9F\x91\x8B");
    return QString::fromUtf8("\xE2\x9A\xA0\xEF\xB8\x8F"); // ops_emergency and every other code
}

QString reasonText(const QString& code, bool chinese)
{
    const AppLocalizations& t = killSwitchNoticeTextsTexts(chinese);
    if (code == QLatin1String("abuse"))
        return t.killSwitchReasonAbuse();
    if (code == QLatin1String("compliance"))
        return t.killSwitchReasonCompliance();
    if (code == QLatin1String("fraud"))
        return t.killSwitchReasonFraud();
    if (code == QLatin1String("ops_emergency"))
        return t.killSwitchReasonOpsEmergency();
    if (code == QLatin1String("user_request"))
        return t.killSwitchReasonUserRequest();
    return t.killSwitchReasonGeneric();
}

QString title(bool chinese)
{
    return killSwitchNoticeTextsTexts(chinese).killSwitchNoticeTitle();
}

QString bodyText(const std::optional<KillSwitchInfo>& policy, bool chinese, bool coreUpdateRequired)
{
    QString body
        = policy && !policy->userMessage.isEmpty() ? policy->userMessage : reasonText(policy ? policy->reasonCode : QString(), chinese);
    if (coreUpdateRequired)
        body += killSwitchNoticeTextsTexts(chinese).killSwitchUpdateHint();
    return body;
}

std::optional<QString> scopeLabel(const std::optional<KillSwitchInfo>& policy, bool chinese)
{
    if (!policy || policy->scope.isEmpty())
        return std::nullopt;
    const AppLocalizations& t = killSwitchNoticeTextsTexts(chinese);
    const QString& s = policy->scope;
    const QString& v = policy->scopeValue;
    if (s == QLatin1String("global"))
        return t.killSwitchScopeGlobal();
    if (s == QLatin1String("airport"))
        return v.isEmpty() ? t.killSwitchScopeAirport() : t.killSwitchScopeAirportValue(v);
    if (s == QLatin1String("user"))
        return t.killSwitchScopeUser();
    if (s == QLatin1String("node"))
        return v.isEmpty() ? t.killSwitchScopeNode() : t.killSwitchScopeNodeValue(v);
    return v.isEmpty() ? t.killSwitchScopeOther(s) : t.killSwitchScopeOtherValue(s, v);
}

std::optional<QString> incidentLine(const std::optional<KillSwitchInfo>& policy, bool chinese)
{
    if (!policy || policy->switchId.isEmpty())
        return std::nullopt;
    return killSwitchNoticeTextsTexts(chinese).killSwitchIncident(policy->switchId);
}

QString acknowledge(bool chinese)
{
    return killSwitchNoticeTextsTexts(chinese).killSwitchAcknowledge();
}

} // namespace KillSwitchNoticeTexts

void installBundleRuntimeTexts(BundleRuntime& runtime)
{
    const AppLocalizations& zh = lookupAppLocalizations(QLocale(QLocale::Chinese, QLocale::China));
    BundleRuntime::ChineseTexts texts;
    texts.paused = zh.killSwitchPausedMessage();
    texts.updateHint = zh.killSwitchUpdateHint();
    texts.remotelyDisabled = zh.killSwitchRemotelyDisabled();
    texts.chineseUi = isChineseLocale();
    runtime.setChineseTexts(std::move(texts));
}
