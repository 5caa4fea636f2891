#pragma once

// Turns a group's entries and queued changes into rule lists (the six lists of a snapshot):
// each host parsed into a domain or IP rule and put in the list of its action, removed hosts
// taken out of every list by their identity key.
//
// Threads: pure functions of their arguments (the time comes in as now), so they run inline
// or on a worker alike.

#include "app/routing/rule_sets/pending_rule_mutation.h"
#include "app/routing/rule_sets/rule_refusal.h"
#include "app/routing/rules/airport_rule_snapshot.h"

#include <QHash>
#include <QSet>

struct RuleMaterializeDiagnostics {
    QSet<QString> unsupportedHosts; // no rule form takes them
    QSet<QString> skippedDirectives; // rule-file directives, not rules
    QHash<QString, RuleRefusal> serverRejectedHosts; // host -> reason; never filled here
    QHash<QString, RuleRefusal> localOnlyHosts; // the core takes them, the service's syntax does not
};

struct RuleMaterializeResult {
    AirportRuleSnapshot snapshot;
    RuleMaterializeDiagnostics diagnostics;
};

// A new snapshot of current with update and add applied (in that order) and remove taken out;
// version "local-" + now in microseconds, fetched now. Fills diagnostics when given.
AirportRuleSnapshot materializeRuleEntries(const AirportRuleSnapshot& current, const RuleEntryList& add, const QStringList& remove,
    const RuleEntryList& update, const QDateTime& now, RuleMaterializeDiagnostics* diagnostics = nullptr);

// Version "local-file-empty", the airport, fetched now, six empty lists.
AirportRuleSnapshot emptyLocalSnapshot(const QString& airportId, const QDateTime& now);

// Each mutation applied in list order to the result of the one before.
AirportRuleSnapshot replayEntryMutations(
    const AirportRuleSnapshot& snapshot, const PendingRuleMutationList& mutations, const QDateTime& now);
