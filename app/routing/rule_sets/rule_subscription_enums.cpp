/*
 * Maps the rule-set enumerations to their wire texts and back. Writing gives one canonical text
 * per value, while reading ignores case and surrounding blanks and takes several spellings, so a
 * text read and written again may come back different. Formats share one table for both
 * directions; the other enumerations pair a switch with a chain of comparisons. An unrecognised
 * text becomes a fallback value, except in an entry's action, where it throws.
 */
#include "app/routing/rule_sets/rule_subscription_enums.h"

#include "app/routing/routing_errors.h"
#include "app/routing/rule_text.h"

#include <array>

namespace {

struct FormatName {
    RuleSubscriptionFormat format;
    const char16_t* wire;
};
// Used by both wireText and parseRuleSubscriptionFormat, so a new format needs one row here. The
// texts must be lower-case, because the parser lowers its input before comparing. The array size
// is explicit and has to grow with the rows.
constexpr std::array<FormatName, 9> kFormats = { {
    { RuleSubscriptionFormat::clashFull, u"clash_full" },
    { RuleSubscriptionFormat::clashProvider, u"clash_provider" },
    { RuleSubscriptionFormat::surge, u"surge" },
    { RuleSubscriptionFormat::quantumult, u"quantumult" },
    { RuleSubscriptionFormat::shadowrocket, u"shadowrocket" },
    { RuleSubscriptionFormat::v2rayPlaintext, u"v2ray_plaintext" },
    { RuleSubscriptionFormat::autoproxy, u"autoproxy" },
    { RuleSubscriptionFormat::domainList, u"domain_list" },
    { RuleSubscriptionFormat::unknown, u"unknown" },
} };

} // namespace

// The direct case leaves the switch for the shared return, so a value outside the enumeration is
// also written as "DIRECT".
QString wireText(RuleSubscriptionAction action)
{
    switch (action) {
    case RuleSubscriptionAction::proxy:
        return QStringLiteral("PROXY");
    case RuleSubscriptionAction::reject:
        return QStringLiteral("REJECT");
    case RuleSubscriptionAction::direct:
        break;
    }
    return QStringLiteral("DIRECT");
}

// An absent text becomes an empty one and ends at direct. " block " gives reject, which wireText
// then writes as "REJECT".
RuleSubscriptionAction parseRuleSubscriptionAction(const std::optional<QString>& text)
{
    const QString upper = trimmedText(text.value_or(QString())).toUpper();
    if (upper == u"PROXY")
        return RuleSubscriptionAction::proxy;
    if (upper == u"REJECT" || upper == u"BLOCK")
        return RuleSubscriptionAction::reject;
    return RuleSubscriptionAction::direct;
}

QString wireText(RuleSubscriptionSource source)
{
    switch (source) {
    case RuleSubscriptionSource::userManaged:
        return QStringLiteral("user_managed");
    case RuleSubscriptionSource::airportDefault:
        return QStringLiteral("airport_default");
    case RuleSubscriptionSource::unknown:
        return QStringLiteral("unknown");
    case RuleSubscriptionSource::upstream:
        break;
    }
    return QStringLiteral("upstream");
}

// Nothing given and something unrecognised are kept apart: a missing or blank text means upstream,
// but a new text such as "shared" gives unknown, for which canEdit, canCopy and canDelete all
// answer false. Turning that fallback into upstream would open those actions up.
RuleSubscriptionSource parseRuleSubscriptionSource(const std::optional<QString>& text)
{
    if (!text || text->isEmpty())
        return RuleSubscriptionSource::upstream;
    const QString lower = trimmedText(*text).toLower();
    // Checked again after trimming, so a text of blanks alone counts as not given.
    if (lower.isEmpty() || lower == u"upstream")
        return RuleSubscriptionSource::upstream;
    if (lower == u"user_managed" || lower == u"user-managed")
        return RuleSubscriptionSource::userManaged;
    if (lower == u"airport_default" || lower == u"airport-default" || lower == u"default_group" || lower == u"default-group"
        || lower == u"default")
        return RuleSubscriptionSource::airportDefault;
    return RuleSubscriptionSource::unknown;
}

QString wireText(RuleSubscriptionFormat format)
{
    for (const FormatName& f : kFormats)
        if (f.format == format)
            return QString::fromUtf16(f.wire);
    return QStringLiteral("unknown");
}

// The text "unknown" matches its own table row, and a text without a row ends at the same value.
RuleSubscriptionFormat parseRuleSubscriptionFormat(const std::optional<QString>& text)
{
    const QString lower = trimmedText(text.value_or(QString())).toLower();
    for (const FormatName& f : kFormats)
        if (lower == QStringView(f.wire))
            return f.format;
    return RuleSubscriptionFormat::unknown;
}

QString wireText(RuleEntryAction action)
{
    switch (action) {
    case RuleEntryAction::proxy:
        return QStringLiteral("proxy");
    case RuleEntryAction::block:
        return QStringLiteral("block");
    case RuleEntryAction::direct:
        break;
    }
    return QStringLiteral("direct");
}

// Throws where the group's default action would quietly become direct. "reject" is read as block,
// so it is written back as "block".
RuleEntryAction parseRuleEntryAction(const Json* value)
{
    const std::optional<QString> text = jsonText(value);
    const QString lower = trimmedText(text.value_or(QString())).toLower();
    // A value with no text skips the comparisons and is reported as "null". The message otherwise
    // carries the text as received, before trimming and lowering.
    if (text) {
        if (lower == u"direct")
            return RuleEntryAction::direct;
        if (lower == u"proxy")
            return RuleEntryAction::proxy;
        if (lower == u"block" || lower == u"reject")
            return RuleEntryAction::block;
    }
    throw RuleFormatError(QStringLiteral("Unknown rule entry action: ") + text.value_or(QStringLiteral("null")));
}

// Tests for cloudUnsupported alone, so a state added later would be named syncing until it gets
// its own branch.
QString stateName(LocalRuleDraftSyncState state)
{
    return state == LocalRuleDraftSyncState::cloudUnsupported ? QStringLiteral("LocalRuleDraftSyncState.cloudUnsupported")
                                                              : QStringLiteral("LocalRuleDraftSyncState.syncing");
}
