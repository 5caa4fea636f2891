#include "app/routing/rules/rule_line_parser.h"

#include "app/log/secure_logger.h"
#include "app/routing/rule_text.h"

#include <array>

namespace {

const QString kDomain = QStringLiteral("domain:");
const QString kFull = QStringLiteral("full:");
const QString kKeyword = QStringLiteral("keyword:");
const QString kRegexp = QStringLiteral("regexp:");
const QString kGeosite = QStringLiteral("geosite:");
const QString kGeoip = QStringLiteral("geoip:");

// The six prefix words, in the order the prefixed forms are tried.
const std::array<QStringView, 6> kPrefixWords = { u"domain", u"full", u"keyword", u"regexp", u"geosite", u"geoip" };

enum class ClashType {
    unknown,
    domain,
    domainSuffix,
    domainKeyword,
    domainRegex,
    ipCidr,
    ipCidr6,
    geoip,
    geosite,
    directive, // MATCH, RULE-SET, SRC-IP-CIDR, DST-PORT, SRC-PORT, PROCESS-NAME, PROCESS-PATH
};

ClashType clashTypeOf(QStringView typeText)
{
    // The type is compared upper-cased; comparing case-insensitively spares the copy for the
    // ASCII names, and no other text can upper-case into one of them except through the
    // Unicode special cases handled by the fallback below.
    struct Known {
        QStringView name;
        ClashType type;
    };
    static constexpr Known known[] = {
        { u"DOMAIN", ClashType::domain },
        { u"DOMAIN-SUFFIX", ClashType::domainSuffix },
        { u"DOMAIN-KEYWORD", ClashType::domainKeyword },
        { u"DOMAIN-REGEX", ClashType::domainRegex },
        { u"IP-CIDR", ClashType::ipCidr },
        { u"IP-CIDR6", ClashType::ipCidr6 },
        { u"GEOIP", ClashType::geoip },
        { u"GEOSITE", ClashType::geosite },
        { u"MATCH", ClashType::directive },
        { u"RULE-SET", ClashType::directive },
        { u"SRC-IP-CIDR", ClashType::directive },
        { u"DST-PORT", ClashType::directive },
        { u"SRC-PORT", ClashType::directive },
        { u"PROCESS-NAME", ClashType::directive },
        { u"PROCESS-PATH", ClashType::directive },
    };
    if (typeText.size() > 16)
        return ClashType::unknown;
    bool ascii = true;
    for (QChar c : typeText)
        ascii = ascii && c.unicode() < 0x80;
    const QString upper = ascii ? QString() : typeText.toString().toUpper();
    const QStringView probe = ascii ? typeText : QStringView(upper);
    for (const Known& k : known)
        if (probe.compare(k.name, ascii ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0)
            return k.type;
    return ClashType::unknown;
}

bool isAsciiDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

bool isHexOrIpv6Char(QChar c)
{
    const char16_t u = c.unicode();
    return isAsciiDigit(c) || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F') || u == ':' || u == '.';
}

bool isGeoTagChar(QChar c)
{
    const char16_t u = c.unicode();
    return isAsciiDigit(c) || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == '-' || u == '!';
}

bool isGeoTagPart(QStringView part)
{
    if (part.isEmpty())
        return false;
    for (QChar c : part)
        if (!isGeoTagChar(c))
            return false;
    return true;
}

// A plain decimal number within max, leading zeros allowed; anything else (signs, blanks,
// other digits) is no number.
std::optional<int> decimalUpTo(QStringView text, int max)
{
    if (text.isEmpty())
        return std::nullopt;
    int value = 0;
    for (QChar c : text) {
        if (!isAsciiDigit(c))
            return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
        if (value > max) // more digits only make it larger
            return std::nullopt;
    }
    return value;
}

// The value of a Clash line after its type: for DOMAIN-REGEX the pattern (which may hold
// commas) without a trailing no-resolve and policy; for the others the part up to the next comma.
QStringView clashRuleValue(ClashType type, QStringView rest)
{
    if (type != ClashType::domainRegex) {
        const qsizetype comma = rest.indexOf(QLatin1Char(','));
        return trimmedView(comma < 0 ? rest : rest.left(comma));
    }
    QStringView text = trimmedView(rest);
    qsizetype last = text.lastIndexOf(QLatin1Char(','));
    if (last >= 0 && trimmedView(text.mid(last + 1)).compare(u"no-resolve", Qt::CaseInsensitive) == 0) {
        text = trimmedView(text.left(last));
        last = text.lastIndexOf(QLatin1Char(','));
    }
    if (last >= 0) {
        const QString policy = trimmedView(text.mid(last + 1)).toString().toUpper();
        if (policy == u"DIRECT" || policy == u"PROXY" || policy == u"REJECT" || policy == u"BLOCK")
            text = trimmedView(text.left(last));
    }
    return text;
}

// The Clash form: an entry, or nothing (counted as a directive or a rejection where it applies).
std::optional<RoutingEntry> parseClashRule(QStringView rule, RuleParseStats& stats)
{
    const qsizetype comma = rule.indexOf(QLatin1Char(','));
    if (comma <= 0)
        return std::nullopt;
    const ClashType type = clashTypeOf(rule.left(comma));
    if (type == ClashType::unknown)
        return std::nullopt;
    const QStringView rest = trimmedView(rule.mid(comma + 1));
    if (type == ClashType::directive) {
        ++stats.skippedDirectives;
        return std::nullopt;
    }
    const QStringView value = clashRuleValue(type, rest);
    if (value.isEmpty()) {
        stats.reject(rule.toString());
        return std::nullopt;
    }
    std::optional<RoutingEntry> entry;
    switch (type) {
    case ClashType::domain:
        entry = RoutingEntry { RoutingEntryKind::domain, concat(kFull, value) };
        break;
    case ClashType::domainSuffix:
        entry = RoutingEntry { RoutingEntryKind::domain, concat(kDomain, value) };
        break;
    case ClashType::domainKeyword:
        entry = RoutingEntry { RoutingEntryKind::domain, concat(kKeyword, value) };
        break;
    case ClashType::domainRegex:
        entry = RoutingEntry { RoutingEntryKind::domain, concat(kRegexp, value) };
        break;
    case ClashType::ipCidr:
    case ClashType::ipCidr6:
        if (isIpOrCidr(value))
            entry = RoutingEntry { RoutingEntryKind::ip, value.toString() };
        break;
    case ClashType::geoip:
        if (isValidGeoTag(value))
            entry = RoutingEntry { RoutingEntryKind::ip, concat(kGeoip, value) };
        break;
    case ClashType::geosite:
        if (isValidGeoTag(value))
            entry = RoutingEntry { RoutingEntryKind::domain, concat(kGeosite, value) };
        break;
    default:
        break;
    }
    if (!entry) {
        stats.reject(rule.toString());
        return std::nullopt;
    }
    ++stats.clashConverted;
    ++stats.accepted;
    return entry;
}

// Which of the six prefixes the rule starts with (index into kPrefixWords), or -1.
int prefixIndex(QStringView rule)
{
    const qsizetype colon = rule.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return -1;
    const QStringView word = rule.left(colon);
    for (int i = 0; i < int(kPrefixWords.size()); ++i)
        if (word == kPrefixWords[size_t(i)])
            return i;
    return -1;
}

bool isRegexSpecial(QChar c)
{
    switch (c.unicode()) {
    case '\\':
    case '^':
    case '$':
    case '.':
    case '|':
    case '?':
    case '*':
    case '+':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
        return true;
    default:
        return false;
    }
}

QString escapeLabel(QStringView label)
{
    QString out;
    out.reserve(label.size() + 4);
    for (QChar c : label) {
        if (isRegexSpecial(c))
            out.append(QLatin1Char('\\'));
        out.append(c);
    }
    return out;
}

QString quotedJoin(const QStringList& items, qsizetype limit = -1)
{
    QStringList quoted;
    for (const QString& item : items) {
        if (limit >= 0 && quoted.size() >= limit)
            break;
        quoted.append(QLatin1Char('"') + item + QLatin1Char('"'));
    }
    return quoted.join(QStringLiteral(", "));
}

QStringList sharedInOrder(const QStringList& first, const QSet<QString>& second)
{
    QStringList shared;
    for (const QString& item : first)
        if (second.contains(item))
            shared.append(item);
    return shared;
}

} // namespace

std::optional<RoutingEntry> parseRuleLine(QStringView line, RuleParseStats& stats)
{
    if (!line.isEmpty() && line.front() == QChar(0xFEFF))
        line = line.mid(1);
    line = trimmedView(line);
    if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')) || line.startsWith(u"//")) {
        ++stats.skippedComments;
        return std::nullopt;
    }

    // A prefix word in any case is written in lower case; the value after it keeps its case.
    QString normalised;
    QStringView rule = line;
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    if (colon > 0) {
        const QStringView word = line.left(colon);
        bool ascii = true;
        for (QChar c : word)
            ascii = ascii && c.unicode() < 0x80;
        const QString lowered = ascii || colon > 32 ? QString() : word.toString().toLower();
        for (QStringView known : kPrefixWords) {
            const bool same = ascii ? word.compare(known, Qt::CaseInsensitive) == 0 : QStringView(lowered) == known;
            if (same && word != known) {
                normalised = concat(known, line.mid(colon));
                rule = normalised;
                break;
            }
        }
    }

    const int prefix = prefixIndex(rule);
    if (prefix >= 0) {
        const QStringView value = trimmedView(rule.mid(kPrefixWords[size_t(prefix)].size() + 1));
        std::optional<RoutingEntry> entry;
        switch (prefix) {
        case 0:
            if (!value.isEmpty())
                entry = RoutingEntry { RoutingEntryKind::domain, concat(kDomain, value) };
            break;
        case 1:
            if (!value.isEmpty())
                entry = RoutingEntry { RoutingEntryKind::domain, concat(kFull, value) };
            break;
        case 2:
            if (!value.isEmpty())
                entry = RoutingEntry { RoutingEntryKind::domain, concat(kKeyword, value) };
            break;
        case 3:
            if (!value.isEmpty())
                entry = RoutingEntry { RoutingEntryKind::domain, concat(kRegexp, value) };
            break;
        case 4:
            if (isValidGeoTag(value))
                entry = RoutingEntry { RoutingEntryKind::domain, concat(kGeosite, value) };
            break;
        case 5:
            if (isValidGeoTag(value))
                entry = RoutingEntry { RoutingEntryKind::ip, concat(kGeoip, value) };
            break;
        }
        if (entry) {
            ++stats.accepted;
            return entry;
        }
        stats.reject(rule.toString());
        return std::nullopt;
    }

    if (std::optional<RoutingEntry> clash = parseClashRule(rule, stats))
        return clash;
    if (isClashRuleLine(rule))
        return std::nullopt; // counted by the Clash step as a directive or a rejection
    if (isIpOrCidr(rule)) {
        ++stats.accepted;
        return RoutingEntry { RoutingEntryKind::ip, rule.toString() };
    }
    if (looksLikeDomain(rule)) {
        ++stats.accepted;
        return RoutingEntry { RoutingEntryKind::domain, concat(kDomain, rule) };
    }
    stats.reject(rule.toString());
    return std::nullopt;
}

ParsedRuleSet parseRuleLinesQuiet(const QStringList& lines, RuleParseStats& stats)
{
    ParsedRuleSet result;
    QSet<QString> seenDomains;
    QSet<QString> seenIps;
    seenDomains.reserve(lines.size());
    for (const QString& line : lines) {
        std::optional<RoutingEntry> entry = parseRuleLine(line, stats);
        if (!entry)
            continue;
        if (entry->kind == RoutingEntryKind::ip) {
            const qsizetype before = seenIps.size();
            seenIps.insert(entry->value);
            if (seenIps.size() != before)
                result.ips.append(std::move(entry->value));
            continue;
        }
        // The parser's values are trimmed already; only a "*" label needs rewriting.
        QString value = std::move(entry->value);
        const bool domainForm = value.startsWith(kDomain);
        if (domainForm || value.startsWith(kFull)) {
            const QStringView prefix = domainForm ? QStringView(kDomain) : QStringView(kFull);
            if (value.contains(QLatin1Char('*')))
                value = expandWildcardLabels(QStringView(value).mid(prefix.size()), prefix);
        } else if (!value.startsWith(kKeyword) && !value.startsWith(kRegexp) && !value.startsWith(kGeosite)) {
            continue;
        }
        const qsizetype before = seenDomains.size();
        seenDomains.insert(value);
        if (seenDomains.size() != before)
            result.domains.append(std::move(value));
    }
    return result;
}

ParsedRuleSet parseRuleLines(const QStringList& lines, const QString& label)
{
    RuleParseStats stats(label);
    ParsedRuleSet result = parseRuleLinesQuiet(lines, stats);
    stats.log();
    return result;
}

QString expandDomainWildcard(QStringView value, QStringView prefix)
{
    const QStringView text = trimmedView(value.mid(prefix.size()));
    if (text.isEmpty() || !text.contains(QLatin1Char('*')))
        return concat(prefix, text);
    return expandWildcardLabels(text, prefix);
}

QString expandWildcardLabels(QStringView text, QStringView prefix)
{
    QStringList labels;
    for (QStringView label : text.split(QLatin1Char('.')))
        labels.append(label == u"*" ? QStringLiteral("[^.]+") : escapeLabel(label));
    const QString joined = labels.join(QStringLiteral("\\."));
    if (prefix == kDomain)
        return QStringLiteral("regexp:^(?:[^.]+\\.)*") + joined + QLatin1Char('$');
    return QStringLiteral("regexp:^") + joined + QLatin1Char('$');
}

std::optional<IpLiteralCheck> parseIpLiteral(QStringView text)
{
    // IPv4: four groups of one to three ASCII digits, each at most 255.
    int groups = 0;
    int digits = 0;
    int value = 0;
    bool v4 = !text.isEmpty();
    for (QChar c : text) {
        if (isAsciiDigit(c)) {
            if (++digits > 3) {
                v4 = false;
                break;
            }
            value = value * 10 + (c.unicode() - '0');
        } else if (c == QLatin1Char('.') && digits > 0 && groups < 3) {
            if (value > 255) {
                v4 = false;
                break;
            }
            ++groups;
            digits = 0;
            value = 0;
        } else {
            v4 = false;
            break;
        }
    }
    if (v4 && groups == 3 && digits > 0) {
        if (value > 255)
            return std::nullopt;
        return IpLiteralCheck { false };
    }
    if (!text.contains(QLatin1Char(':')))
        return std::nullopt;
    for (QChar c : text)
        if (!isHexOrIpv6Char(c))
            return std::nullopt;
    return IpLiteralCheck { true };
}

bool isIpOrCidr(QStringView text)
{
    if (text.isEmpty())
        return false;
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return parseIpLiteral(text).has_value();
    if (text.indexOf(QLatin1Char('/'), slash + 1) >= 0)
        return false;
    const std::optional<IpLiteralCheck> ip = parseIpLiteral(text.left(slash));
    if (!ip)
        return false;
    return decimalUpTo(text.mid(slash + 1), ip->isV6 ? 128 : 32).has_value();
}

bool looksLikeDomain(QStringView text)
{
    if (text.size() < 3 || text.size() > 253)
        return false;
    if (text.front() == QLatin1Char('.') || text.back() == QLatin1Char('.'))
        return false;
    bool hasDot = false;
    bool onlyDigitsAndDots = true;
    for (QChar c : text) {
        switch (c.unicode()) {
        case ' ':
        case '\t':
        case '/':
        case '\\':
        case '?':
        case '#':
        case ',':
        case ':':
            return false;
        case '.':
            hasDot = true;
            break;
        default:
            if (!isAsciiDigit(c))
                onlyDigitsAndDots = false;
        }
    }
    return hasDot && !onlyDigitsAndDots;
}

bool isValidGeoTag(QStringView text)
{
    if (text.isEmpty())
        return false;
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    if (at < 0)
        return isGeoTagPart(text);
    return isGeoTagPart(text.left(at)) && isGeoTagPart(text.mid(at + 1));
}

bool isClashRuleLine(QStringView text)
{
    const qsizetype comma = text.indexOf(QLatin1Char(','));
    return comma >= 1 && clashTypeOf(text.left(comma)) != ClashType::unknown;
}

void logRuleTierOverlaps(const QStringList& block, const QStringList& direct, const QStringList& proxy, const QString& blockDirectWinner,
    const QString& blockProxyWinner)
{
    const QSet<QString> directSet(direct.cbegin(), direct.cend());
    const QSet<QString> proxySet(proxy.cbegin(), proxy.cend());
    const QStringList blockDirect = sharedInOrder(block, directSet);
    if (!blockDirect.isEmpty())
        appLog(QStringLiteral("[RoutingRulesParse] block ∩ direct = ") + QString::number(blockDirect.size()) + QStringLiteral(" entries (")
            + blockDirectWinner + QStringLiteral(" wins by tier order). Samples: ") + quotedJoin(blockDirect, 3));
    const QStringList blockProxy = sharedInOrder(block, proxySet);
    if (!blockProxy.isEmpty())
        appLog(QStringLiteral("[RoutingRulesParse] block ∩ proxy = ") + QString::number(blockProxy.size()) + QStringLiteral(" entries (")
            + blockProxyWinner + QStringLiteral(" wins). Samples: ") + quotedJoin(blockProxy, 3));
    const QStringList directProxy = sharedInOrder(direct, proxySet);
    if (!directProxy.isEmpty())
        appLog(QStringLiteral("[RoutingRulesParse] direct ∩ proxy = ") + QString::number(directProxy.size())
            + QStringLiteral(" entries (direct wins by tier order). Samples: ") + quotedJoin(directProxy, 3));
}

void logCnDirectShadowing(const QStringList& block, const QStringList& proxy)
{
    static const QSet<QString> cnDirect { QStringLiteral("geoip:cn"), QStringLiteral("geosite:cn"), QStringLiteral("geosite:apple-cn"),
        QStringLiteral("geosite:google-cn"), QStringLiteral("geosite:tld-cn"), QStringLiteral("geosite:category-games@cn") };
    const QStringList shadowedProxy = sharedInOrder(proxy, cnDirect);
    const QStringList shadowedBlock = sharedInOrder(block, cnDirect);
    if (!shadowedProxy.isEmpty())
        appLog(QStringLiteral("[RoutingRulesParse] Tier 2B (Local CN-direct) shadows ") + QString::number(shadowedProxy.size())
            + QStringLiteral(" airport proxy entries — these will always go direct, never proxy: ") + quotedJoin(shadowedProxy));
    if (!shadowedBlock.isEmpty())
        appLog(QStringLiteral("[RoutingRulesParse] Tier 2B (Local CN-direct) shadows ") + QString::number(shadowedBlock.size())
            + QStringLiteral(" airport block entries — these will always go direct, never block: ") + quotedJoin(shadowedBlock));
}
