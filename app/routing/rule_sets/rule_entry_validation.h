#pragma once

// What the service takes of one rule, in which normal form (the upload form), and why it
// refuses one (the rule pages word the refusal); the identity key by which the client
// compares entries; and the client's own duplicate removal.

#include "app/routing/rule_sets/rule_entry.h"
#include "app/routing/rule_sets/rule_refusal.h"

#include <QString>
#include <QStringView>

#include <optional>

// Exactly one of the two is set.
struct RuleValueCheck {
    std::optional<QString> value;
    std::optional<RuleRefusal> error;

    static RuleValueCheck ok(QString v) { return RuleValueCheck { std::move(v), std::nullopt }; }
    static RuleValueCheck refused(RuleRefusal e) { return RuleValueCheck { std::nullopt, std::move(e) }; }
    static RuleValueCheck refused(RuleRefusalKind kind, QString detail = {})
    {
        return RuleValueCheck { std::nullopt, RuleRefusal::of(kind, std::move(detail)) };
    }
};
using RuleEntryValidation = RuleValueCheck; // value holds the upload form

// value: the parsed form of the rule (or the raw text when it parsed to nothing); raw: the
// text as the user wrote it.
RuleEntryValidation validateRuleEntry(const QString& value, const QString& raw);
// The service's line syntax on the raw text; why it refuses the line, or none.
std::optional<RuleRefusal> checkRuleLineText(const QString& raw);
RuleValueCheck normalizeRuleValue(const QString& value);
RuleValueCheck checkGeositeTag(QStringView tag);
RuleValueCheck checkGeoipTag(QStringView tag);
RuleValueCheck checkDomainRule(QStringView domain);
RuleValueCheck checkKeywordRule(QStringView keyword);
RuleValueCheck checkRegexRule(QStringView pattern);
RuleValueCheck normalizeIpRule(QStringView value);

QString stripLeading(QString text, QStringView part);
QString stripTrailing(QString text, QStringView part);
// Trimmed, leading and trailing double quotes, then single quotes, trimmed again.
QString stripQuotes(QStringView text);
QString asciiLower(QStringView text);
bool hasControlChars(QStringView text);

// The identity of a rule: its parsed form (regular expressions keep their case, the rest is
// lower-cased), or the trimmed host when it does not parse.
QString ruleEntryKey(const QString& host);

// ruleEntryKey of a value the rule-line parser produced (parsing it again gives it back).
QString ruleKeyOfParsed(const QString& value);

// A rule as the service would store it: its key there, or why it refuses it.
struct ServerRuleCheck {
    std::optional<RuleRefusal> reason;
    std::optional<QString> serviceKey;
};
// The parsed value of host (label "uploadable") validated against host.
ServerRuleCheck checkServerRule(const QString& host);
// checkServerRule of a value the rule-line parser produced.
ServerRuleCheck checkServerRuleOfParsed(const QString& value);

// The entries without those whose upload form came earlier; input order kept.
RuleEntryList dedupeRuleEntries(const RuleEntryList& entries);
