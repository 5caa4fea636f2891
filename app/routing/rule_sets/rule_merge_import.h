#pragma once

// The merge of a rule file into a group the entries page shows: what to add and what to
// update, the list shown at once, and the change sent in chunks of at most 1000 added and
// 1000 updated entries, one local edit after another. Entries the file lacks are never removed.

#include "app/routing/rule_sets/rule_subscription_entries.h"

#include <QList>

#include <functional>

struct RuleMergePlan {
    RuleEntryList add;
    RuleEntryList update;
    bool isEmpty() const { return add.isEmpty() && update.isEmpty(); }
};

// Keys the page has not loaded go to add, loaded keys with another action to update.
RuleMergePlan planRuleMerge(const RuleEntryList& loaded, const RuleEntryList& fileEntries);
// Updated entries in place, added ones on top in reverse file order.
RuleEntryList entriesAfterMerge(const RuleEntryList& loaded, const RuleMergePlan& plan);
// Chunk k holds add and update from position chunkSize·k, at most chunkSize of each.
QList<RuleMergePlan> mergeChunks(const RuleMergePlan& plan, int chunkSize = 1000);

struct RuleMergeSummary {
    int applied = 0;
    int skipped = 0;
    int localOnly = 0;
    QList<Future<RuleOperationOutcome>> syncs;
};

// One local edit of the page's group.
using RuleMergeEdit = std::function<Future<LocalRuleEditResult>(const RuleEntryList& add, const RuleEntryList& update)>;

// Sends the chunks strictly one after another; a failure ends the merge, the chunks sent
// before it stay applied.
Future<RuleMergeSummary> runRuleMerge(RuleMergeEdit edit, const RuleMergePlan& plan);
