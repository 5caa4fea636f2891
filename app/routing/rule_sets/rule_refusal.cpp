/*
 * Words a refusal as a short English phrase, picked by its kind and, for some kinds, completed
 * with the detail or the service's code.
 */
#include "app/routing/rule_sets/rule_refusal.h"

// The limits in these texts are literals, so a changed limit needs its text changed here as well.
// Kinds that name the offending part insert detail as it stands; an empty detail leaves an empty
// pair of quotes, or nothing after the colon for a long label.
QString RuleRefusal::diagnostic() const
{
    switch (kind) {
    case RuleRefusalKind::containsHash:
        return QStringLiteral("contains \"#\"");
    case RuleRefusalKind::blank:
        return QStringLiteral("blank");
    case RuleRefusalKind::leadingMarker:
        return QStringLiteral("begins with \"") + detail + QLatin1Char('"');
    case RuleRefusalKind::controlChars:
        return QStringLiteral("control characters");
    case RuleRefusalKind::lineTooLong:
        return QStringLiteral("over 512 bytes");
    case RuleRefusalKind::geositeInvalid:
        return QStringLiteral("invalid geosite tag");
    case RuleRefusalKind::geoipEmpty:
        return QStringLiteral("empty geoip tag");
    case RuleRefusalKind::geoipTooLong:
        return QStringLiteral("geoip tag over 64 bytes");
    case RuleRefusalKind::geoipInvalid:
        return QStringLiteral("invalid geoip tag");
    case RuleRefusalKind::domainEmpty:
        return QStringLiteral("empty domain");
    case RuleRefusalKind::domainTooLong:
        return QStringLiteral("domain over 253 bytes");
    case RuleRefusalKind::domainForbiddenChar:
        return QStringLiteral("domain contains \"") + detail + QLatin1Char('"');
    case RuleRefusalKind::domainEmptyLabel:
        return QStringLiteral("domain has an empty label");
    case RuleRefusalKind::domainLabelTooLong:
        return QStringLiteral("domain label over 63 bytes: ") + detail;
    case RuleRefusalKind::keywordEmpty:
        return QStringLiteral("empty keyword");
    case RuleRefusalKind::keywordTooLong:
        return QStringLiteral("keyword over 128 bytes");
    case RuleRefusalKind::keywordForbiddenChar:
        return QStringLiteral("keyword contains \"") + detail + QLatin1Char('"');
    case RuleRefusalKind::regexEmpty:
        return QStringLiteral("empty regular expression");
    case RuleRefusalKind::regexTooLong:
        return QStringLiteral("regular expression over 480 characters");
    case RuleRefusalKind::regexControlChars:
        return QStringLiteral("regular expression with control characters");
    case RuleRefusalKind::serviceRejected:
        // The service's own words come first, then its code, then the bare phrase. With the detail
        // "bad" the text is "refused by the service: bad", and a code set beside it is not shown.
        if (!detail.isEmpty())
            return QStringLiteral("refused by the service: ") + detail;
        return code ? QStringLiteral("refused by the service (%1)").arg(*code) : QStringLiteral("refused by the service");
    }
    // Reached when kind holds a value that no case names. The switch has no default, so a compiler
    // can warn when a new enumerator lacks its text.
    return QStringLiteral("refused");
}
