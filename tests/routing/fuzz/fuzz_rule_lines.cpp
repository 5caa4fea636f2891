// Rule text from arbitrary bytes: every line parses to an entry or nothing without throwing,
// an entry is in one of the core's match forms, and the identity key, the service check and the
// rule-file parser take whatever the parser took.
#include "app/routing/rule_sets/rule_entry_validation.h"
#include "app/routing/rule_sets/rule_file_parser.h"
#include "app/routing/rules/rule_line_parser.h"
#include "app/runtime/app_error.h"

#include <cstddef>
#include <cstdint>

namespace {

bool inMatchForm(const RoutingEntry& e)
{
    if (e.kind == RoutingEntryKind::ip)
        return e.value.startsWith(QStringLiteral("geoip:")) || isIpOrCidr(e.value);
    for (const char* prefix : { "domain:", "full:", "keyword:", "regexp:", "geosite:" })
        if (e.value.startsWith(QLatin1String(prefix)))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QStringList lines = text.split(QLatin1Char('\n'));
    RuleParseStats stats(QStringLiteral("fuzz"));
    for (const QString& line : lines) {
        const std::optional<RoutingEntry> entry = parseRuleLine(line, stats);
        if (entry && !inMatchForm(*entry))
            __builtin_trap();
        (void)ruleEntryKey(line);
        (void)checkServerRule(line);
    }
    if (stats.rejectedSamples.size() > 5)
        __builtin_trap();
    (void)parseRuleLinesQuiet(lines, stats);
    try {
        const RuleFileParseResult r = parseRuleFile(text, RuleEntryAction::direct);
        if (r.localOnlySamples.size() > 5 || r.skippedDirectiveSamples.size() > 5 || r.serverFoldedConflicts.size() > 5)
            __builtin_trap();
    } catch (const AppError&) {
    }
    return 0;
}
