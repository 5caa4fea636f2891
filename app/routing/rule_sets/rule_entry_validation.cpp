#include "app/routing/rule_sets/rule_entry_validation.h"

#include "app/routing/rule_text.h"
#include "app/routing/rules/rule_line_parser.h"

#include <QSet>

namespace {

bool isLowerTagChar(QChar c, bool allowBang)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-' || (allowBang && u == '!');
}

bool tagPartOk(QStringView part, bool allowBang)
{
    if (part.isEmpty())
        return false;
    for (QChar c : part)
        if (!isLowerTagChar(c, allowBang))
            return false;
    return true;
}

qsizetype codePoints(QStringView text)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        ++n;
    }
    return n;
}

} // namespace

QString stripLeading(QString text, QStringView part)
{
    if (part.isEmpty())
        return text;
    qsizetype at = 0;
    while (QStringView(text).mid(at).startsWith(part))
        at += part.size();
    return at ? text.mid(at) : text;
}

QString stripTrailing(QString text, QStringView part)
{
    if (part.isEmpty())
        return text;
    qsizetype end = text.size();
    while (QStringView(text).left(end).endsWith(part))
        end -= part.size();
    return end != text.size() ? text.left(end) : text;
}

QString stripQuotes(QStringView text)
{
    QString t = trimmedText(text);
    t = stripTrailing(stripLeading(t, u"\""), u"\"");
    t = stripTrailing(stripLeading(t, u"'"), u"'");
    return trimmedText(t);
}

QString asciiLower(QStringView text)
{
    QString out = text.toString();
    for (QChar& c : out)
        if (c.unicode() >= 'A' && c.unicode() <= 'Z')
            c = QChar(char16_t(c.unicode() + 32));
    return out;
}

bool hasControlChars(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t cp = text[i].unicode();
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        if (cp < 32 || (cp >= 127 && cp <= 159))
            return true;
    }
    return false;
}

std::optional<RuleRefusal> checkRuleLineText(const QString& raw)
{
    if (raw.contains(QLatin1Char('#')))
        return RuleRefusal::of(RuleRefusalKind::containsHash);
    const QString trimmed = trimmedText(raw);
    if (trimmed.isEmpty())
        return RuleRefusal::of(RuleRefusalKind::blank);
    for (QChar lead : { QLatin1Char('#'), QLatin1Char(';'), QLatin1Char('!'), QLatin1Char('[') })
        if (trimmed.startsWith(lead))
            return RuleRefusal::of(RuleRefusalKind::leadingMarker, QString(lead));
    const QString unquoted = stripQuotes(raw);
    if (unquoted.isEmpty())
        return RuleRefusal::of(RuleRefusalKind::blank);
    if (hasControlChars(unquoted))
        return RuleRefusal::of(RuleRefusalKind::controlChars);
    if (utf8Length(unquoted) > 512)
        return RuleRefusal::of(RuleRefusalKind::lineTooLong);
    return std::nullopt;
}

RuleValueCheck checkGeositeTag(QStringView tag)
{
    const QString t = asciiLower(trimmedView(tag));
    if (t.size() > 480)
        return RuleValueCheck::refused(RuleRefusalKind::geositeInvalid);
    const qsizetype at = t.indexOf(QLatin1Char('@'));
    const bool ok = at < 0 ? tagPartOk(t, true) : tagPartOk(QStringView(t).left(at), true) && tagPartOk(QStringView(t).mid(at + 1), true);
    return ok ? RuleValueCheck::ok(t) : RuleValueCheck::refused(RuleRefusalKind::geositeInvalid);
}

RuleValueCheck checkGeoipTag(QStringView tag)
{
    const QString t = asciiLower(stripLeading(trimmedText(tag), u":"));
    if (t.isEmpty())
        return RuleValueCheck::refused(RuleRefusalKind::geoipEmpty);
    if (utf8Length(t) > 64)
        return RuleValueCheck::refused(RuleRefusalKind::geoipTooLong);
    if (!tagPartOk(t, false))
        return RuleValueCheck::refused(RuleRefusalKind::geoipInvalid);
    return RuleValueCheck::ok(t);
}

RuleValueCheck checkDomainRule(QStringView domain)
{
    QString d = stripQuotes(trimmedView(domain));
    d = stripLeading(d, u"+.");
    d = stripLeading(d, u"*.");
    d = stripLeading(d, u".");
    d = stripTrailing(d, u".");
    d = asciiLower(d);
    if (d.isEmpty())
        return RuleValueCheck::refused(RuleRefusalKind::domainEmpty);
    if (utf8Length(d) > 253)
        return RuleValueCheck::refused(RuleRefusalKind::domainTooLong);
    for (QChar c : { QLatin1Char('/'), QLatin1Char('\\'), QLatin1Char(':'), QLatin1Char('*'), QLatin1Char(' ') })
        if (d.contains(c))
            return RuleValueCheck::refused(RuleRefusalKind::domainForbiddenChar, QString(c));
    for (QStringView label : QStringView(d).split(QLatin1Char('.'))) {
        if (label.isEmpty())
            return RuleValueCheck::refused(RuleRefusalKind::domainEmptyLabel);
        if (utf8Length(label) > 63)
            return RuleValueCheck::refused(RuleRefusalKind::domainLabelTooLong, label.toString());
    }
    return RuleValueCheck::ok(d);
}

RuleValueCheck checkKeywordRule(QStringView keyword)
{
    const QString k = asciiLower(stripQuotes(trimmedView(keyword)));
    if (k.isEmpty())
        return RuleValueCheck::refused(RuleRefusalKind::keywordEmpty);
    if (utf8Length(k) > 128)
        return RuleValueCheck::refused(RuleRefusalKind::keywordTooLong);
    for (QChar c : { QLatin1Char('/'), QLatin1Char('\\'), QLatin1Char(','), QLatin1Char(' ') })
        if (k.contains(c))
            return RuleValueCheck::refused(RuleRefusalKind::keywordForbiddenChar, QString(c));
    return RuleValueCheck::ok(k);
}

RuleValueCheck checkRegexRule(QStringView pattern)
{
    const QString p = trimmedText(pattern);
    if (p.isEmpty())
        return RuleValueCheck::refused(RuleRefusalKind::regexEmpty);
    if (codePoints(p) > 480)
        return RuleValueCheck::refused(RuleRefusalKind::regexTooLong);
    if (hasControlChars(p))
        return RuleValueCheck::refused(RuleRefusalKind::regexControlChars);
    return RuleValueCheck::ok(p);
}

RuleValueCheck normalizeIpRule(QStringView value)
{
    const QString t = asciiLower(stripQuotes(trimmedView(value)));
    const qsizetype slash = t.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return RuleValueCheck::ok(
            QStringLiteral("ip:") + t + QLatin1Char('/') + (t.contains(QLatin1Char(':')) ? QStringLiteral("128") : QStringLiteral("32")));
    // A plain decimal prefix length, leading zeros allowed; signs are no number here.
    const QStringView lengthText = trimmedView(QStringView(t).mid(slash + 1));
    bool digits = !lengthText.isEmpty() && lengthText.size() <= 9;
    for (QChar c : lengthText)
        digits = digits && c.unicode() >= '0' && c.unicode() <= '9';
    if (!digits)
        return RuleValueCheck::ok(QStringLiteral("ip:") + t);
    return RuleValueCheck::ok(QStringLiteral("ip:") + t.left(slash) + QLatin1Char('/') + QString::number(lengthText.toInt()));
}

RuleValueCheck normalizeRuleValue(const QString& value)
{
    struct Form {
        QStringView prefix;
        RuleValueCheck (*check)(QStringView);
        QStringView uploadPrefix;
    };
    static constexpr Form forms[] = {
        { u"geosite:", checkGeositeTag, u"geosite:" },
        { u"geoip:", checkGeoipTag, u"ip:geoip:" },
        { u"domain:", checkDomainRule, u"domain:" },
        { u"full:", checkDomainRule, u"full:" },
        { u"keyword:", checkKeywordRule, u"keyword:" },
        { u"regexp:", checkRegexRule, u"regexp:" },
    };
    for (const Form& form : forms) {
        if (!value.startsWith(form.prefix))
            continue;
        RuleValueCheck check = form.check(QStringView(value).mid(form.prefix.size()));
        if (check.value)
            check.value = concat(form.uploadPrefix, *check.value);
        return check;
    }
    return normalizeIpRule(value);
}

RuleEntryValidation validateRuleEntry(const QString& value, const QString& raw)
{
    if (const std::optional<RuleRefusal> error = checkRuleLineText(raw))
        return RuleValueCheck::refused(*error);
    return normalizeRuleValue(trimmedText(value));
}

QString ruleEntryKey(const QString& host)
{
    RuleParseStats stats(QStringLiteral("key"));
    const std::optional<RoutingEntry> entry = parseRuleLine(host, stats);
    const QString key = entry ? entry->value : trimmedText(host);
    return key.startsWith(QStringLiteral("regexp:")) ? key : key.toLower();
}

QString ruleKeyOfParsed(const QString& value)
{
    return value.startsWith(QStringLiteral("regexp:")) ? value : value.toLower();
}

ServerRuleCheck checkServerRuleOfParsed(const QString& value)
{
    const RuleEntryValidation check = validateRuleEntry(value, value);
    return ServerRuleCheck { check.error, check.value };
}

ServerRuleCheck checkServerRule(const QString& host)
{
    RuleParseStats stats(QStringLiteral("uploadable"));
    const std::optional<RoutingEntry> entry = parseRuleLine(host, stats);
    const RuleEntryValidation check = validateRuleEntry(entry ? entry->value : host, host);
    return ServerRuleCheck { check.error, check.value };
}

RuleEntryList dedupeRuleEntries(const RuleEntryList& entries)
{
    RuleEntryList kept;
    QSet<QString> seen;
    for (const RuleEntry& entry : entries) {
        const ServerRuleCheck check = checkServerRule(entry.host);
        const QString key = check.serviceKey.value_or(entry.host);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        kept.append(entry);
    }
    return kept;
}
