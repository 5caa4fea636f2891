/*
 * Merges file entries into a loaded group: matches them by identity key, derives the list to show
 * and sends the change in pieces. One plan feeds both the shown list and the chunks, and each
 * chunk's edit is awaited before the next starts.
 */
#include "app/routing/rule_sets/rule_merge_import.h"

#include "app/routing/rule_sets/rule_entry_validation.h"
#include "app/runtime/spawn.h"

#include <QHash>

#include <qcoro/qcorotask.h>

namespace {

// Parameters are taken by value because the coroutine can outlive the caller's temporaries once it
// suspends. Of 10 entries with 8 applied and 5 queued, 2 count as skipped and 3 as local only. The
// sync futures are collected, not awaited.
QCoro::Task<RuleMergeSummary> runChunks(RuleMergeEdit edit, QList<RuleMergePlan> chunks)
{
    RuleMergeSummary summary;
    for (const RuleMergePlan& chunk : chunks) {
        const LocalRuleEditResult result = co_await edit(chunk.add, chunk.update);
        const int size = int(chunk.add.size() + chunk.update.size());
        summary.applied += result.applied;
        summary.skipped += size - result.applied;
        summary.localOnly += result.applied - result.queuedForCloud;
        summary.syncs.append(result.sync);
    }
    co_return summary;
}

} // namespace

RuleMergePlan planRuleMerge(const RuleEntryList& loaded, const RuleEntryList& fileEntries)
{
    QHash<QString, RuleEntryAction> byKey;
    // When loaded entries share a key, the first one's action is compared.
    for (const RuleEntry& e : loaded) {
        const QString key = ruleEntryKey(e.host);
        if (!byKey.contains(key))
            byKey.insert(key, e.action);
    }
    RuleMergePlan plan;
    // An entry whose action already matches goes to neither list.
    for (const RuleEntry& e : fileEntries) {
        const auto it = byKey.constFind(ruleEntryKey(e.host));
        if (it == byKey.cend())
            plan.add.append(e);
        else if (*it != e.action)
            plan.update.append(e);
    }
    return plan;
}

RuleEntryList entriesAfterMerge(const RuleEntryList& loaded, const RuleMergePlan& plan)
{
    QHash<QString, RuleEntry> updates;
    for (const RuleEntry& e : plan.update)
        updates.insert(ruleEntryKey(e.host), e);
    RuleEntryList out;
    out.reserve(loaded.size() + plan.add.size());
    // Walks backwards: adding a, b to a loaded c gives b, a, c.
    for (auto it = plan.add.crbegin(); it != plan.add.crend(); ++it)
        out.append(*it);
    for (const RuleEntry& e : loaded) {
        const auto updated = updates.constFind(ruleEntryKey(e.host));
        out.append(updated == updates.cend() ? e : *updated);
    }
    return out;
}

QList<RuleMergePlan> mergeChunks(const RuleMergePlan& plan, int chunkSize)
{
    QList<RuleMergePlan> chunks;
    // Runs until the longer list is used up: 2500 added and 300 updated give chunks of 1000/300,
    // 1000/0 and 500/0, since mid past the end is empty. chunkSize must be above zero for the loop
    // to advance.
    for (qsizetype at = 0; at < plan.add.size() || at < plan.update.size(); at += chunkSize)
        chunks.append(RuleMergePlan { plan.add.mid(at, chunkSize), plan.update.mid(at, chunkSize) });
    return chunks;
}

Future<RuleMergeSummary> runRuleMerge(RuleMergeEdit edit, const RuleMergePlan& plan)
{
    return toFuture(runChunks(std::move(edit), mergeChunks(plan)));
}
