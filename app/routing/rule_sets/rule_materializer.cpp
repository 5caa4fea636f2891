/*
 * Rebuilds a snapshot's six rule lists from edits, leaving the input snapshot untouched. The hosts
 * of update and add are parsed and assigned a list, then the old values are copied over without
 * those whose identity key is removed or placed anew, and the placements go to the ends of their
 * lists. Replaying a queue of mutations repeats this, each result feeding the next step.
 */
#include "app/routing/rule_sets/rule_materializer.h"

#include "app/routing/rule_sets/rule_entry_validation.h"
#include "app/routing/rules/rule_line_parser.h"

namespace {

// Positions in the arrays that lists() returns; the order must match there, or rules land under
// the wrong action or kind.
enum ListIndex { directDomains = 0, directIps = 1, blockDomains = 2, proxyDomains = 3, blockIps = 4, proxyIps = 5 };

int targetList(RuleEntryAction action, RoutingEntryKind kind)
{
    const bool ip = kind == RoutingEntryKind::ip;
    switch (action) {
    case RuleEntryAction::proxy:
        return ip ? proxyIps : proxyDomains;
    case RuleEntryAction::block:
        return ip ? blockIps : blockDomains;
    case RuleEntryAction::direct:
        break;
    }
    return ip ? directIps : directDomains;
}

struct Placement {
    QString host;
    QString value;
    int list;
};

} // namespace

AirportRuleSnapshot materializeRuleEntries(const AirportRuleSnapshot& current, const RuleEntryList& add, const QStringList& remove,
    const RuleEntryList& update, const QDateTime& now, RuleMaterializeDiagnostics* diagnostics)
{
    QList<Placement> placements;
    placements.reserve(add.size() + update.size());
    // A host that does not parse gets no placement, so its key does not join the removals on this
    // account.
    auto place = [&](const RuleEntry& entry) {
        RuleParseStats stats(QStringLiteral("local"));
        const std::optional<RoutingEntry> rule = parseRuleLine(entry.host, stats);
        if (!rule) {
            if (diagnostics) {
                if (stats.skippedDirectives > 0)
                    diagnostics->skippedDirectives.insert(entry.host);
                else
                    diagnostics->unsupportedHosts.insert(entry.host);
            }
            return;
        }
        // The service check is for the report alone; a rule it refuses is still placed.
        if (diagnostics) {
            const RuleEntryValidation check = validateRuleEntry(rule->value, entry.host);
            if (check.error)
                diagnostics->localOnlyHosts.insert(entry.host, *check.error);
        }
        placements.append(Placement { entry.host, rule->value, targetList(entry.action, rule->kind) });
    };
    for (const RuleEntry& entry : update)
        place(entry);
    for (const RuleEntry& entry : add)
        place(entry);

    QSet<QString> removedKeys;
    for (const QString& host : remove)
        removedKeys.insert(ruleEntryKey(host));
    // Placed hosts count as removed too, which takes the old value out of whichever list held it:
    // a host going from proxy to block leaves the proxy list before it joins the block list. A
    // host in both remove and add ends up present.
    for (const Placement& p : placements)
        removedKeys.insert(ruleEntryKey(p.host));

    AirportRuleSnapshot result;
    result.airportId = current.airportId;
    const std::array<const QStringList*, 6> from = current.lists();
    const std::array<QStringList*, 6> to = result.lists();
    std::array<QSet<QString>, 6> present;
    for (size_t i = 0; i < 6; ++i) {
        to[i]->reserve(from[i]->size());
        for (const QString& value : *from[i]) {
            if (!removedKeys.isEmpty() && removedKeys.contains(ruleEntryKey(value)))
                continue;
            to[i]->append(value);
            present[i].insert(value);
        }
    }
    // Compares exact values within one list, so a rule in both update and add with the same action
    // is appended once.
    for (const Placement& p : placements) {
        if (present[size_t(p.list)].contains(p.value))
            continue;
        present[size_t(p.list)].insert(p.value);
        to[size_t(p.list)]->append(p.value);
    }
    result.version = QStringLiteral("local-") + QString::number(now.toMSecsSinceEpoch() * 1000);
    result.fetchedAt = now.toLocalTime();
    return result;
}

AirportRuleSnapshot emptyLocalSnapshot(const QString& airportId, const QDateTime& now)
{
    AirportRuleSnapshot s;
    s.version = QStringLiteral("local-file-empty");
    s.airportId = airportId;
    s.fetchedAt = now.toLocalTime();
    return s;
}

// The steps share one now, so the version is the same however many mutations ran. An empty queue
// returns the snapshot with its own version and time.
AirportRuleSnapshot replayEntryMutations(
    const AirportRuleSnapshot& snapshot, const PendingRuleMutationList& mutations, const QDateTime& now)
{
    AirportRuleSnapshot current = snapshot;
    for (const PendingRuleMutation& m : mutations)
        current = materializeRuleEntries(current, m.add, m.remove, m.update, now);
    return current;
}
