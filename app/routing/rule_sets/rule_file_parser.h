#pragma once

// Local rule files: a plain list (one rule a line, "#", ";" and "//" comments) or the rule list
// of a Clash document ("payload:" / "rules:" and list items). A file turns into RuleEntry
// values and counters and short samples of the lines it does not take; the grammar of one
// rule is the rule-line parser's, what the service would take is checkServerRule's.

#include "app/routing/rule_sets/rule_entry.h"
#include "app/routing/rule_sets/rule_refusal.h"
#include "app/runtime/future.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

// A line of the file (abbreviated) that the service would refuse, and why.
struct RuleLineRefusal {
    QString line;
    RuleRefusal refusal;
    bool operator==(const RuleLineRefusal&) const = default;
};

// A line the service would fold into an earlier rule of another action, which wins.
struct RuleFoldConflict {
    QString line; // abbreviated
    QString heldHost;
    RuleEntryAction heldAction = RuleEntryAction::proxy;
    bool operator==(const RuleFoldConflict&) const = default;
};

struct RuleFileParseResult {
    RuleEntryList entries; // every distinct rule, the first occurrence winning
    RuleEntryList uploadableEntries; // those the service takes, one per service key
    QStringList rejectedLines; // lines that are no rule (abbreviated)
    QList<RuleLineRefusal> serverRejectedLines; // rules only this machine can use, with the reason
    int localOnlyCount = 0;
    QList<RuleLineRefusal> localOnlySamples; // the first five of serverRejectedLines
    int skippedLines = 0; // empty, comment and directive lines
    QStringList skippedDirectiveSamples; // the first five directives (abbreviated)
    int duplicateLines = 0; // a rule again with the same action
    QStringList conflictingLines; // a rule again with another action (abbreviated)
    int serverFoldedCount = 0; // entries the service folds into an earlier one
    QList<RuleFoldConflict> serverFoldedConflicts; // the first five folds whose two actions differ
};

inline constexpr qsizetype kRuleFileMaxBytes = 5242880;
inline constexpr qsizetype kRuleFileInlineLimit = 131072;
inline constexpr int kRuleFileMaxEntries = 200000;

// Throws RuleFormatError: "Rule file exceeds the 200,000 entry limit".
RuleFileParseResult parseRuleFile(QStringView text, RuleEntryAction defaultAction);

// More than 5 MiB fails with "Rule file exceeds the 5 MiB local limit"; strict UTF-8, malformed
// input fails. Up to 128 KiB parses on the calling thread, a larger file on a worker.
Future<RuleFileParseResult> parseRuleFileBytes(const QByteArray& bytes, RuleEntryAction defaultAction);
// The same limits counted in characters.
Future<RuleFileParseResult> parseRuleFileText(const QString& text, RuleEntryAction defaultAction);

// One line as the file parser reads it: trimmed, "payload:"/"rules:" emptied, a list dash and
// one pair of surrounding quotes taken off.
QString normalizeRuleFileLine(QStringView line);
// The action a Clash line names (DIRECT, PROXY, REJECT/BLOCK, NO-RESOLVE passed over), or none.
std::optional<RuleEntryAction> ruleFileLineAction(QStringView line);
// At most 160 characters: a longer line becomes its first 157 and "...".
QString abbreviateRuleLine(const QString& line);
