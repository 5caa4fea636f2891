/*
 * Turns refusals, conflicts, statuses and exceptions from routing into sentences for the rule
 * pages. The functions keep no state and word their texts through the localizations passed in. The
 * wording of a single refusal is the base: the line and host texts wrap it, and the exception
 * function hands refused edits to the edit wording. The switches over kinds have no default
 * branch, so a compiler can warn about an unhandled enumerator, and the return after each switch
 * still gives a text for an unlisted value.
 */
#include "app/pages/rules/texts/rule_texts.h"

#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/rule_subscription_enums.h"
#include "app/shell/l10n/app_localizations.h"

// The detail is passed on only for the kinds whose text names the offending part; for the others
// it is ignored.
QString ruleRefusalText(const AppLocalizations& t, const RuleRefusal& r)
{
    using K = RuleRefusalKind;
    switch (r.kind) {
    case K::containsHash:
        return t.ruleRefusedContainsHash();
    case K::blank:
        return t.ruleRefusedBlank();
    case K::leadingMarker:
        return t.ruleRefusedLeadingMarker(r.detail);
    case K::controlChars:
        return t.ruleRefusedControlChars();
    case K::lineTooLong:
        return t.ruleRefusedLineTooLong();
    case K::geositeInvalid:
        return t.ruleRefusedGeositeInvalid();
    case K::geoipEmpty:
        return t.ruleRefusedGeoipEmpty();
    case K::geoipTooLong:
        return t.ruleRefusedGeoipTooLong();
    case K::geoipInvalid:
        return t.ruleRefusedGeoipInvalid();
    case K::domainEmpty:
        return t.ruleRefusedDomainEmpty();
    case K::domainTooLong:
        return t.ruleRefusedDomainTooLong();
    case K::domainForbiddenChar:
        return t.ruleRefusedDomainChar(r.detail);
    case K::domainEmptyLabel:
        return t.ruleRefusedDomainEmptyLabel();
    case K::domainLabelTooLong:
        return t.ruleRefusedDomainLabelTooLong(r.detail);
    case K::keywordEmpty:
        return t.ruleRefusedKeywordEmpty();
    case K::keywordTooLong:
        return t.ruleRefusedKeywordTooLong();
    case K::keywordForbiddenChar:
        // A space would be hard to see when quoted in a message, so it has its own sentence.
        return r.detail == QLatin1String(" ") ? t.ruleRefusedKeywordSpace() : t.ruleRefusedKeywordChar(r.detail);
    case K::regexEmpty:
        return t.ruleRefusedRegexEmpty();
    case K::regexTooLong:
        return t.ruleRefusedRegexTooLong();
    case K::regexControlChars:
        return t.ruleRefusedRegexControlChars();
    // Falls back in three steps: the service's message, then its code if there is one, then a
    // general sentence.
    case K::serviceRejected:
        // The service's own message stands as it is.
        if (!r.detail.isEmpty())
            return r.detail;
        return r.code ? t.ruleRefusedByServiceCode(*r.code) : t.ruleRefusedByService();
    }
    return t.ruleRefusedByService();
}

QString ruleLineRefusalText(const AppLocalizations& t, const RuleLineRefusal& line)
{
    return t.ruleWithReason(line.line, ruleRefusalText(t, line.refusal));
}

// Keeps the order of the input, one text per line. An empty list gives an empty result, which
// ruleWithSamples takes as nothing to add.
QStringList ruleLineRefusalTexts(const AppLocalizations& t, const QList<RuleLineRefusal>& lines)
{
    QStringList out;
    for (const RuleLineRefusal& line : lines)
        out << ruleLineRefusalText(t, line);
    return out;
}

// The action is worded by wireText, without the localizations passed in here.
QString ruleFoldConflictText(const AppLocalizations& t, const RuleFoldConflict& conflict)
{
    return t.ruleFoldConflict(conflict.line, conflict.heldHost, wireText(conflict.heldAction));
}

QStringList ruleFoldConflictTexts(const AppLocalizations& t, const QList<RuleFoldConflict>& conflicts)
{
    QStringList out;
    for (const RuleFoldConflict& conflict : conflicts)
        out << ruleFoldConflictText(t, conflict);
    return out;
}

// Joins at most three samples and picks the wording by kind. For a, b, c, d the text shows a, b
// and c in the variant that says there are more; for a, b, c it uses the plain variant.
QString ruleWithSamples(const AppLocalizations& t, const QString& text, const QStringList& samples, RuleSampleKind kind)
{
    if (samples.isEmpty())
        return text;
    QString shown = samples.first();
    // mid stops at the end of the list, so one or two samples need no check of their own.
    for (const QString& sample : samples.mid(1, 2))
        shown = t.ruleSampleJoin(shown, sample);
    // Four is one more than the three samples joined above; the two limits must change together.
    const bool more = samples.size() >= 4;
    switch (kind) {
    // Leaves the switch for the general wording at the end, which also serves as the fallback.
    case RuleSampleKind::plain:
        break;
    case RuleSampleKind::directives:
        return more ? t.ruleWithDirectiveSamplesMore(text, shown) : t.ruleWithDirectiveSamples(text, shown);
    case RuleSampleKind::serviceRefused:
        return more ? t.ruleWithRefusedSamplesMore(text, shown) : t.ruleWithRefusedSamples(text, shown);
    }
    return more ? t.ruleWithSamplesMore(text, shown) : t.ruleWithSamples(text, shown);
}

// Each call wraps the text the previous one returned, and an empty sample list passes it through
// unchanged. A file with only skipped directives therefore gets the base sentence with just the
// directive samples attached.
QString ruleNothingImportableText(const AppLocalizations& t, const RuleFileParseResult& r)
{
    QString text = ruleWithSamples(t, t.ruleFileNothingImportable(), r.rejectedLines);
    text = ruleWithSamples(t, text, r.skippedDirectiveSamples, RuleSampleKind::directives);
    return ruleWithSamples(t, text, ruleLineRefusalTexts(t, r.serverRejectedLines), RuleSampleKind::serviceRefused);
}

QString ruleEditRefusedText(const AppLocalizations& t, const RuleEditRefused& refused)
{
    // Built before the switch because several kinds share it. Hosts are joined from the left: for
    // h1, h2 and h3 the result is join(join(h1, h2), h3), each with its own reason.
    QString listed;
    for (const RuleHostRefusal& h : refused.hosts()) {
        const QString one = t.ruleWithReason(h.host, ruleRefusalText(t, h.refusal));
        listed = listed.isEmpty() ? one : t.ruleHostJoin(listed, one);
    }
    using Kind = RuleEditRefused::Kind;
    switch (refused.kind()) {
    case Kind::noneSupported:
        return t.ruleEditNoneSupported();
    case Kind::unusableAnywhere:
        return t.ruleEditUnusableAnywhere(listed);
    case Kind::fileNoLocalRules:
        return t.ruleFileNoLocalRules();
    case Kind::fileUnusableAnywhere:
        return t.ruleFileUnusableAnywhere(listed);
    case Kind::fileNoCloudRules:
        return t.ruleFileNoCloudRules();
    case Kind::fileLocalOnly:
        return t.ruleFileLocalOnlyRules(listed);
    }
    // A kind without wording here shows the message the error carries.
    return refused.message();
}

QString ruleLocalStatusText(const AppLocalizations& t, RuleLocalStatus status)
{
    switch (status) {
    case RuleLocalStatus::contentFailed:
        return t.ruleStatusContentFailed();
    case RuleLocalStatus::keptLastGood:
        return t.ruleStatusKeptLastGood();
    case RuleLocalStatus::editableContentFailed:
        return t.ruleStatusEditableFailed();
    }
    // An unlisted status reads as failed content, so the row still shows an error.
    return t.ruleStatusContentFailed();
}

QString ruleConnectBlockedText(const AppLocalizations& t, const RuleSubscriptionConnectBlocked& blocked)
{
    using Reason = RuleSubscriptionConnectBlocked::Reason;
    switch (blocked.reason()) {
    case Reason::metadataNotLoaded:
        return t.ruleConnectMetadataNotLoaded();
    case Reason::loadTimedOut:
        return t.ruleConnectLoadTooSlow();
    case Reason::contentUnusable:
        return t.ruleConnectContentUnusable();
    case Reason::blockingGroupUnavailable:
        return t.ruleConnectBlockingUnavailable(blocked.groupName());
    }
    // A reason without wording here falls back to the error's own message.
    return blocked.message();
}

std::optional<QString> ruleFormatErrorText(const AppLocalizations& t, const std::exception_ptr& error)
{
    if (!error)
        return std::nullopt;
    // An exception_ptr does not reveal its type, so the error is rethrown and sorted by the
    // handlers. They are tried from top to bottom, so the refused edit must stay ahead of the more
    // general format error to get its own wording.
    try {
        std::rethrow_exception(error);
    } catch (const RuleEditRefused& e) {
        return ruleEditRefusedText(t, e);
    } catch (const RuleFormatError& e) {
        return e.message();
    } catch (...) {
        // An empty result tells the caller that this is no format error and has to be worded
        // elsewhere; the exception itself goes no further.
        return std::nullopt;
    }
}
