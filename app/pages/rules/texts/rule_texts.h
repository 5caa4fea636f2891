#pragma once

// The rule pages' wording of what routing hands over by kind: why the service would refuse a
// rule, the samples of a file that had nothing to import, a refused edit or import, a group's
// local status and a connect the rules blocked.

#include "app/routing/rule_sets/rule_file_parser.h"
#include "app/routing/rule_sets/rule_refusal.h"
#include "app/routing/rule_sets/rule_subscription.h"
#include "app/routing/rule_sets/rule_subscription_errors.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <optional>

class AppLocalizations;

QString ruleRefusalText(const AppLocalizations& t, const RuleRefusal& refusal);
// The rule followed by its refusal.
QString ruleLineRefusalText(const AppLocalizations& t, const RuleLineRefusal& line);
QStringList ruleLineRefusalTexts(const AppLocalizations& t, const QList<RuleLineRefusal>& lines);
QString ruleFoldConflictText(const AppLocalizations& t, const RuleFoldConflict& conflict);
QStringList ruleFoldConflictTexts(const AppLocalizations& t, const QList<RuleFoldConflict>& conflicts);
// What a sample list shows.
enum class RuleSampleKind {
    plain,
    directives, // directives this device does not support
    serviceRefused, // rules the service does not accept
};
// text followed by the first three samples, marked when there are more; text alone for none.
QString ruleWithSamples(
    const AppLocalizations& t, const QString& text, const QStringList& samples, RuleSampleKind kind = RuleSampleKind::plain);
// A file without an importable rule, with samples of what it holds instead.
QString ruleNothingImportableText(const AppLocalizations& t, const RuleFileParseResult& result);
QString ruleEditRefusedText(const AppLocalizations& t, const RuleEditRefused& refused);
QString ruleLocalStatusText(const AppLocalizations& t, RuleLocalStatus status);
QString ruleConnectBlockedText(const AppLocalizations& t, const RuleSubscriptionConnectBlocked& blocked);
// A refused edit worded, another format error's own message; none for any other error.
std::optional<QString> ruleFormatErrorText(const AppLocalizations& t, const std::exception_ptr& error);
