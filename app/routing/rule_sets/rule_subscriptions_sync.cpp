// Local edits and their uploads: queued entry operations and imported groups, replayed until
// the service has taken them, the editable copy of a group's entries and its paged listing.

#include "app/routing/rule_sets/rule_subscriptions.h"

#include "app/log/secure_logger.h"
#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/normalization_plan.h"
#include "app/routing/rule_sets/rule_entry_validation.h"
#include "app/routing/rule_text.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

void ruleSubscriptionsSyncLog(const QString& line)
{
    appLog(QStringLiteral("[RuleSubscriptions] ") + line);
}

void removeById(RuleSubscriptionList& list, const QString& id)
{
    list.removeIf([&](const RuleSubscription& s) { return s.id == id; });
}

// The first entry per service key of the entries the service accepts.
RuleEntryList cloudEntries(const RuleEntryList& entries)
{
    RuleEntryList out;
    QSet<QString> keys;
    for (const RuleEntry& e : entries) {
        const ServerRuleCheck check = checkServerRule(e.host);
        if (check.reason)
            continue;
        // Entries that share a service key count as one, and the first one given is kept. Where
        // the check supplies no service key, the local key of the host takes its place.
        const QString key = check.serviceKey.value_or(ruleEntryKey(e.host));
        if (keys.contains(key))
            continue;
        keys.insert(key);
        out.append(e);
    }
    return out;
}

// Decides whether a creation reply may replace the local placeholder. The id must be a real one
// and not a local-file id, the hash must be 64 lowercase hex digits, and the blob address must be
// https with a host. A hash in capitals, for example, fails.
bool isCompleteCreation(const RuleSubscription& s)
{
    static const QRegularExpression hex64(QStringLiteral("^[0-9a-f]{64}$"));
    const QUrl blob(s.twrbUrl);
    return !s.id.isEmpty() && !s.id.startsWith(QStringLiteral("local-file-")) && s.source == RuleSubscriptionSource::userManaged
        && hex64.match(s.sha256).hasMatch() && blob.isValid() && blob.scheme() == u"https" && !blob.host().isEmpty();
}

} // namespace

// ---- uploads of queued changes

void RuleSubscriptions::scheduleMutationReplay(const RuleSubscriptionScope& scope, const QString& subscriptionId)
{
    if (!isScopeCurrent(scope))
        return;
    // The scope and the prefix are both part of the key, so replays for another scope, or a
    // creation replay for the same id, do not block this one.
    const QString key = scope.key(QStringLiteral("mutation::") + subscriptionId);
    // A running replay also takes the newer changes: it works until none is left.
    if (m_mutationReplays.contains(key))
        return;
    Future<void> replay = runSerialized<void>(
        scope, QStringLiteral("metadata"), [this, scope, subscriptionId] { return replayMutations(scope, subscriptionId); });
    // A replay that has already finished needs no entry. The map holds running ones, and an entry
    // kept here would make later calls return early.
    if (replay.isReady())
        return;
    m_mutationReplays.insert(key, replay);
    replay.onReady(this, [this, key, replay] {
        // Removes the entry only if it still belongs to this replay, so a late callback cannot
        // drop a newer one stored under the same key.
        if (m_mutationReplays.value(key).sameAs(replay))
            m_mutationReplays.remove(key);
    });
}

// Allows one running upload per local draft. Unlike the mutation replay, replayCreation makes a
// single attempt per call, so a draft that failed waits for the next time it is scheduled.
void RuleSubscriptions::scheduleCreationReplay(const RuleSubscriptionScope& scope, const QString& localId)
{
    if (!isScopeCurrent(scope))
        return;
    const QString key = scope.key(QStringLiteral("creation::") + localId);
    if (m_creationReplays.contains(key))
        return;
    Future<void> replay
        = runSerialized<void>(scope, QStringLiteral("metadata"), [this, scope, localId] { return replayCreation(scope, localId); });
    if (replay.isReady())
        return;
    m_creationReplays.insert(key, replay);
    replay.onReady(this, [this, key, replay] {
        if (m_creationReplays.value(key).sameAs(replay))
            m_creationReplays.remove(key);
    });
}

// Uploads a group's queued operations one by one, oldest in the queue first. With op1 and op2
// queued, op1 is sent, removed and followed by op2; if op2 fails, the loop ends with op2 still at
// the front, so the order of edits is kept for the next replay.
QCoro::Task<void> RuleSubscriptions::replayMutations(RuleSubscriptionScope scope, QString subscriptionId)
{
    QPointer<RuleSubscriptions> self(this);
    const QString airport = scope.airportId;
    while (self && isScopeCurrent(scope)) {
        // Read afresh in every round, which is how operations queued during an upload are picked
        // up without scheduling a second replay.
        const PendingRuleMutationList queued = pendingMutationsFor(scope, subscriptionId);
        if (queued.isEmpty())
            co_return;
        const PendingRuleMutation op = queued.first();
        std::exception_ptr failure;
        try {
            co_await ensureLoaded();
            requireScope(scope);
            // The operation id travels with the request, so a repeated upload of the same
            // operation carries the same id.
            const RuleSubscription reply = co_await m_api.updateRuleEntries(subscriptionId, op.operationId, op.add, op.remove, op.update);
            if (!self)
                co_return;
            requireScope(scope);
            // The list is read after the request, not before it, so that changes made to other
            // groups during the wait are not overwritten.
            RuleSubscriptionList list = m_subscriptions.value(airport);
            const RuleSubscription merged
                = upsertSubscriptionReply(list, subscriptionId, reply, std::nullopt, std::nullopt, UpsertKeep { true, true, true, true });
            // Every record with this id is dropped before the merged one is added, which leaves a
            // single record even if the list held the id twice.
            removeById(list, subscriptionId);
            list.append(merged);
            m_subscriptions.insert(airport, list);
            recomputeUsage(airport);
            notifyChanged(airport);
            co_await saveMetadata(scope, airport);
            // The operation leaves the queue only after the merged record has been saved. If that
            // save fails, the operation stays queued and is sent again instead of being lost.
            m_pendingMutations[airport].removeIf([&](const PendingRuleMutation& m) { return m.operationId == op.operationId; });
            co_await savePendingOperations(scope, airport);
            if (!self)
                co_return;
            requireScope(scope);
            // Comes after the queue has been saved, so whoever waits on the operation hears of
            // success only when it is no longer pending.
            completeWaiter(op.operationId, merged);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            continue;
        if (!self)
            co_return;
        if (!isScopeChange(failure))
            ruleSubscriptionsSyncLog(
                QStringLiteral("local rule operation ") + op.operationId + QStringLiteral(" remains pending: ") + ruleErrorText(failure));
        // The waiter is completed without a record on failure and on a scope change alike.
        // Otherwise the caller holding the edit's sync future would wait on an operation this
        // replay has given up.
        completeWaiter(op.operationId, std::nullopt);
        co_return;
    }
}

// Asks the service how it would treat the draft's hosts and returns the draft to upload, unchanged
// or narrowed. An empty result means that the object or the draft is gone, and the caller then
// ends without uploading. It throws on a scope change or when no entry is left.
QCoro::Task<std::optional<PendingRuleCreation>> RuleSubscriptions::negotiateDraft(RuleSubscriptionScope scope, PendingRuleCreation draft)
{
    QPointer<RuleSubscriptions> self(this);
    if (draft.entries.isEmpty())
        co_return draft;
    QStringList hosts;
    for (const RuleEntry& e : draft.entries)
        hosts.append(e.host);
    std::optional<NormalizationPlan> plan;
    std::exception_ptr failure;
    try {
        const Json reply = co_await m_api.previewRuleEntries(hosts);
        plan = NormalizationPlan::parse(reply, hosts);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return std::nullopt;
    // A failed preview does not stop the import. It is logged, and the steps below go on without a
    // plan; a reply that could not be parsed into a plan is treated the same way.
    if (failure) {
        if (isScopeChange(failure))
            std::rethrow_exception(failure);
        logNormalizationFallback(ruleErrorText(failure));
    } else if (!plan) {
        // cjk-ok: the log line's own wording
        logNormalizationFallback(QStringLiteral("响应缺字段或不满足不变式（该 action 未上线 / web 通道未放行时即为此形态）"));
    }
    requireScope(scope);
    // The draft is looked up again because it may have been deleted during the preview; writing it
    // back below would then be pointless.
    const PendingRuleCreation* current = findPendingCreation(scope.airportId, draft.localId);
    if (!current)
        co_return std::nullopt;
    const RuleEntryList kept = applyNormalizationPlan(draft.entries, plan);
    // Compares sizes only: if 10 entries went in and 10 are kept, the draft goes back untouched
    // and nothing is saved. If 7 are kept, the stored draft, its placeholder and the cached
    // entries are all updated.
    if (kept.size() >= draft.entries.size())
        co_return draft;
    const QString counts = QStringLiteral("(rejected=") + QString::number(plan ? plan->rejectedCount() : 0) + QStringLiteral(" folded=")
        + QString::number(plan ? plan->foldedCount() : 0) + QStringLiteral(") draft=") + draft.localId;
    if (kept.isEmpty()) {
        // cjk-ok: the log line's own wording
        ruleSubscriptionsSyncLog(QStringLiteral("归一化协商把上行集合收窄到 0,判为永久失败 ") + counts);
        // The draft is not removed here. The exception reaches replayCreation, which turns it into
        // a sync state for the draft and logs it.
        throw RuleSubscriptionCloudUnsupported(QStringLiteral("these rules only work on this device; no cloud rule group can be created"));
    }
    // Only the upload list is narrowed. The draft's localEntries and its ids stay as they are, and
    // replayCreation later compares the two lists to find what was held back.
    PendingRuleCreation narrowed = *current;
    narrowed.entries = kept;
    // cjk-ok: the log line's own wording
    ruleSubscriptionsSyncLog(QStringLiteral("归一化协商收敛上行集合 ") + QString::number(draft.entries.size()) + QStringLiteral(" → ")
        + QString::number(kept.size()) + QLatin1Char(' ') + counts);
    const QString airport = scope.airportId;
    for (PendingRuleCreation& c : m_pendingCreations[airport])
        if (c.localId == draft.localId)
            c = narrowed;
    RuleSubscriptionList list = m_subscriptions.value(airport);
    RuleSubscription placeholder = placeholderForDraft(narrowed);
    // The placeholder is rebuilt from the draft, which knows nothing of a reorder. The priority of
    // a pending group lives only in the cached record, so it has to be carried over here.
    if (const RuleSubscription* listed = findSubscription(list, draft.localId))
        placeholder.priority = listed->priority;
    for (RuleSubscription& s : list)
        if (s.id == draft.localId)
            s = placeholder;
    m_subscriptions.insert(airport, list);
    // The entries cache holds its own copy of the group record, which must change together with
    // the one in the list.
    if (m_entries.contains(draft.localId))
        m_entries[draft.localId].subscription = placeholder;
    recomputeUsage(airport);
    notifyChanged(airport);
    co_await savePendingCreates(scope, airport);
    co_await saveMetadata(scope, airport);
    if (!self)
        co_return std::nullopt;
    requireScope(scope);
    co_return narrowed;
}

// Turns a local draft into a group on the service: negotiate the entries, create the group, check
// the reply, then move everything stored under the local id to the new id. On failure the draft
// stays stored and the reason is kept as its sync state.
QCoro::Task<void> RuleSubscriptions::replayCreation(RuleSubscriptionScope scope, QString localId)
{
    QPointer<RuleSubscriptions> self(this);
    const QString airport = scope.airportId;
    const PendingRuleCreation* found = findPendingCreation(airport, localId);
    if (!found)
        co_return;
    // Copied before the first wait because the waiter must be completed on later paths too, when
    // the draft that was found may have been changed or removed.
    const QString operationId = found->operationId;
    std::exception_ptr failure;
    try {
        const std::optional<PendingRuleCreation> draft = co_await negotiateDraft(scope, *found);
        if (!self)
            co_return;
        if (!draft) {
            completeWaiter(operationId, std::nullopt);
            co_return;
        }
        requireScope(scope);
        const RuleSubscription reply
            = co_await m_api.createRuleSubscriptionFromEntries(draft->operationId, draft->name, draft->defaultAction, draft->entries);
        if (!self)
            co_return;
        requireScope(scope);
        // A partly stored group does not count as success: with 100 entries sent and 98 reported,
        // the draft stays pending instead of being replaced by a group that lacks two rules.
        if (reply.entryCount != draft->entries.size())
            throw RuleSubscriptionCloudUnsupported(QStringLiteral("create_rule_subscription_from_entries stored ")
                + QString::number(reply.entryCount) + QLatin1Char('/') + QString::number(draft->entries.size())
                + QStringLiteral(" entries"));
        if (!isCompleteCreation(reply))
            throw RuleStateError(QStringLiteral("create_rule_subscription_from_entries returned incomplete metadata"));
        if (!findPendingCreation(airport, localId)) {
            // Deleted locally while the service created it: take it off the service again.
            try {
                // A failure to remove the group is only logged, since the user's deletion has
                // already taken effect locally.
                co_await m_api.removeRuleSubscription(reply.id);
            } catch (...) {
                ruleSubscriptionsSyncLog(QStringLiteral("failed to remove late file-import result ") + reply.id + QStringLiteral(": ")
                    + ruleErrorText(std::current_exception()));
            }
            completeWaiter(operationId, std::nullopt);
            co_return;
        }
        RuleSubscriptionList list = m_subscriptions.value(airport);
        const RuleSubscription* listed = findSubscription(list, localId);
        // The listed record is preferred to a fresh placeholder because it may have received a new
        // priority while the upload ran, and that priority is passed into the merge.
        const RuleSubscription placeholder = listed ? *listed : placeholderForDraft(*draft);
        RuleSubscription merged = mergeReply(placeholder, reply, MergeOverrides { draft->defaultAction, true, placeholder.priority },
            RuleSubscriptionSource::userManaged, reply.id);
        merged.editable = true;
        merged.deletable = true;
        removeById(list, localId);
        list.append(merged);
        m_subscriptions.insert(airport, list);

        // The local snapshot moves to the new id. If it is no longer cached, it is rebuilt from
        // localEntries, not from the uploaded entries, so rules held back from the upload are
        // kept.
        std::optional<RuleSubscriptionEntries> entries = cachedEntries(localId);
        if (!entries) {
            const RuleMaterializeResult m = co_await materializeEntries(emptyLocalSnapshot(airport, now()), draft->localEntries, {}, {});
            if (!self)
                co_return;
            requireScope(scope);
            entries = RuleSubscriptionEntries { merged, m.snapshot, {} };
        }
        entries->subscription = merged;
        m_entries.remove(localId);
        m_entries.insert(merged.id, *entries);

        // Geosite rules the negotiation kept from the cloud follow as one queued change.
        QSet<QString> uploaded;
        // Compared by key rather than by spelling. If localEntries holds example.com and a geosite
        // rule while only example.com was uploaded, the follow-up contains just the geosite rule.
        for (const RuleEntry& e : draft->entries)
            uploaded.insert(ruleEntryKey(e.host));
        RuleEntryList followUp;
        for (const RuleEntry& e : draft->localEntries) {
            const QString key = ruleEntryKey(e.host);
            if (key.startsWith(QStringLiteral("geosite:")) && !uploaded.contains(key))
                followUp.append(e);
        }
        bool queued = false;
        if (!followUp.isEmpty()) {
            // The id is derived from the creation's own id, so a second run for the same draft
            // arrives at the same value and the check below does not queue the change twice.
            const QString followId = PendingRuleMutation::geositeUpgradeOperationId(draft->operationId);
            PendingRuleMutationList& pending = m_pendingMutations[airport];
            const bool already
                = std::any_of(pending.cbegin(), pending.cend(), [&](const PendingRuleMutation& m) { return m.operationId == followId; });
            if (!already) {
                pending.append(PendingRuleMutation { followId, merged.id, followUp, {}, {}, draft->createdAt });
                queued = true;
            }
        }
        co_await saveMetadata(scope, airport);
        // The draft is dropped only after the metadata with the new group has been saved. If that
        // save throws, the draft is still there and the failure path marks it as pending.
        m_pendingCreations[airport].removeIf([&](const PendingRuleCreation& c) { return c.localId == localId; });
        m_uploadSyncStates.remove(localId);
        recomputeUsage(airport);
        notifyChanged(airport);
        co_await savePendingCreates(scope, airport);
        if (queued)
            co_await savePendingOperations(scope, airport);
        if (!self)
            co_return;
        requireScope(scope);
        // Scheduled after the queued change has been saved, under the new id, since the local id
        // no longer names a group.
        if (queued)
            scheduleMutationReplay(scope, merged.id);
        // With a follow-up queued the local rules are in force and the rest comes with the replay.
        completeWaiter(operationId, queued ? std::nullopt : std::optional<RuleSubscription>(merged));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!isScopeChange(failure)) {
        // The failure is translated into a state per draft, and listeners are told so that they
        // can show it. A scope change is left out because it says nothing about the draft itself.
        const LocalRuleDraftSyncState state = uploadSyncStateFor(failure);
        m_uploadSyncStates.insert(localId, state);
        ruleSubscriptionsSyncLog(QStringLiteral("local file import ") + operationId + QStringLiteral(" remains pending (")
            + stateName(state) + QStringLiteral("): ") + ruleErrorText(failure));
        notifyChanged(airport);
    }
    completeWaiter(operationId, std::nullopt);
}

// ---- local edits

Future<LocalRuleEditResult> RuleSubscriptions::editLocalEntries(
    const QString& subscriptionId, const RuleEntryList& add, const RuleEntryList& update, const QStringList& remove)
{
    const RuleSubscriptionScope scope = currentScope();
    return runSerialized<LocalRuleEditResult>(scope, QStringLiteral("metadata"),
        [this, scope, subscriptionId, add, update, remove] { return editLocalEntriesTask(scope, subscriptionId, add, update, remove); });
}

// Applies an edit to the local copy first and queues the part the service accepts. The returned
// result describes the local outcome, while its sync future reports the upload later.
QCoro::Task<LocalRuleEditResult> RuleSubscriptions::editLocalEntriesTask(
    RuleSubscriptionScope scope, QString subscriptionId, RuleEntryList add, RuleEntryList update, QStringList remove)
{
    QPointer<RuleSubscriptions> self(this);
    co_await loadInScope(scope);
    const QString airport = scope.airportId;
    if (airport.isEmpty())
        throw RuleStateError(QStringLiteral("No airport context — cannot edit routing rules"));
    // The creation replay will exchange the local id for the service's id, so an edit queued now
    // would name an id that the service does not know.
    if (findPendingCreation(airport, subscriptionId))
        throw RuleStateError(QStringLiteral("Cloud sync must finish before editing this local file"));
    // This copy already has the queued operations folded in, so the new edit builds on earlier
    // ones that are not uploaded yet.
    const std::optional<RuleSubscriptionEntries> editable = co_await editableEntries(scope, subscriptionId);
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);
    if (!editable)
        throw RuleStateError(QStringLiteral("Routing rule subscription is not available locally"));
    // Works on the snapshot and returns a new one; nothing is stored until the checks below have
    // passed. Its diagnostics tell which hosts had no local effect.
    const RuleMaterializeResult applied = co_await materializeEntries(editable->snapshot, add, update, remove);
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);

    const auto taken = [&](const RuleEntry& e) {
        return !applied.diagnostics.unsupportedHosts.contains(e.host) && !applied.diagnostics.skippedDirectives.contains(e.host);
    };
    RuleEntryList takenAdd;
    RuleEntryList takenUpdate;
    QList<RuleHostRefusal> unusable;
    for (const RuleEntry& e : add)
        if (taken(e))
            takenAdd.append(e);
    for (const RuleEntry& e : update)
        if (taken(e))
            takenUpdate.append(e);
    // Refused only when there is nothing at all to do. A single removal is enough to go on, even
    // if every added entry was turned down.
    if (takenAdd.isEmpty() && takenUpdate.isEmpty() && remove.isEmpty()) {
        // Distinguishes hosts that the service refuses as well, which are listed with their
        // reasons, from hosts that merely have no support on this device.
        for (const RuleEntry& e : add + update) {
            const ServerRuleCheck check = checkServerRule(e.host);
            if (check.reason)
                unusable.append({ e.host, *check.reason });
        }
        if (!unusable.isEmpty())
            throw RuleEditRefused(RuleEditRefused::Kind::unusableAnywhere, unusable);
        throw RuleEditRefused(RuleEditRefused::Kind::noneSupported);
    }

    // The local copy keeps every entry taken, while the queue gets the subset the service accepts.
    // An entry that works only on this device therefore takes effect here and is never uploaded.
    const RuleEntryList cloudAdd = cloudEntries(takenAdd);
    const RuleEntryList cloudUpdate = cloudEntries(takenUpdate);
    QStringList cloudRemove;
    for (const QString& host : remove)
        if (!checkServerRule(host).reason)
            cloudRemove.append(host);

    LocalRuleEditResult result;
    result.diagnostics = applied.diagnostics;
    // Counts local effect, not uploads. If 5 entries are added, 1 is unsupported and 1 of the
    // other 4 is refused by the service, this is 4 while queuedForCloud is 3, provided no two
    // share a service key.
    result.applied = int(takenAdd.size() + takenUpdate.size());
    RuleSubscriptionEntries next { editable->subscription, applied.snapshot, editable->appliedOperationIds };
    if (!cloudAdd.isEmpty() || !cloudUpdate.isEmpty() || !cloudRemove.isEmpty()) {
        const qint64 createdUs = nextOperationMicros();
        const QString operationId
            = PendingRuleMutation::makeOperationId(airport, subscriptionId, createdUs, cloudAdd, cloudRemove, cloudUpdate);
        // The id is built from the microsecond value, but the stored time is in milliseconds:
        // 1,234,567 becomes 1,234.
        m_pendingMutations[airport].append(
            PendingRuleMutation { operationId, subscriptionId, cloudAdd, cloudRemove, cloudUpdate, createdUs / 1000 });
        co_await savePendingOperations(scope, airport);
        if (!self)
            throw RuleSubscriptionScopeChanged();
        requireScope(scope);
        // The new snapshot already contains this operation. Its id is recorded so that
        // editableEntriesTask can pass it on as applied when it next folds in the pending
        // operations.
        next.appliedOperationIds.insert(operationId);
        m_entries.insert(subscriptionId, next);
        // The waiter must exist before the replay is scheduled; otherwise the replay could
        // complete the operation before anyone is registered for it.
        result.sync = registerWaiter(operationId);
        result.queuedForCloud = int(cloudAdd.size() + cloudUpdate.size());
        scheduleMutationReplay(scope, subscriptionId);
    } else {
        m_entries.insert(subscriptionId, next);
        // Nothing has to go to the service, so the sync future is ready at once with the current
        // record.
        result.sync = Future<RuleOperationOutcome>::ready(RuleOperationOutcome { editable->subscription });
    }
    notifyChanged(airport);
    co_return result;
}

Future<std::optional<RuleSubscriptionEntries>> RuleSubscriptions::editableEntries(
    const RuleSubscriptionScope& scope, const QString& subscriptionId)
{
    return toFuture(editableEntriesTask(scope, subscriptionId));
}

// Looks for content in three places: the cached copy, the group's blob, and for editable groups
// the paged listing. Pending operations are then folded in and the result is cached. An empty
// result means the group is unknown or no content could be prepared.
QCoro::Task<std::optional<RuleSubscriptionEntries>> RuleSubscriptions::editableEntriesTask(
    RuleSubscriptionScope scope, QString subscriptionId)
{
    QPointer<RuleSubscriptions> self(this);
    const QString airport = scope.airportId;
    const RuleSubscriptionList list = subscriptionsFor(scope);
    const RuleSubscription* found = findSubscription(list, subscriptionId);
    if (!found)
        co_return std::nullopt;
    RuleSubscription subscription = *found;

    if (const std::optional<RuleSubscriptionEntries> cached = cachedEntries(subscriptionId);
        cached && cached->subscription.sha256 == subscription.sha256) {
        std::exception_ptr failure;
        try {
            RuleSubscriptionEntries r = co_await applyPendingOperations(scope, cached->snapshot, subscription, cached->appliedOperationIds);
            if (!self)
                throw RuleSubscriptionScopeChanged();
            requireScope(scope);
            m_entries.insert(subscriptionId, r);
            co_return r;
        } catch (...) {
            failure = std::current_exception();
        }
        if (isScopeChange(failure))
            std::rethrow_exception(failure);
        // A cached copy that cannot be brought up to date is not fatal. Control falls through to
        // the rebuild from the service's content.
        ruleSubscriptionsSyncLog(QStringLiteral("cached editable snapshot invalid for ") + subscriptionId + QStringLiteral(": ")
            + ruleErrorText(failure) + QStringLiteral("; rebuilding from authoritative entries"));
    }

    std::optional<AirportRuleSnapshot> lists;
    QString blobError;
    {
        std::exception_ptr failure;
        try {
            lists = co_await loadBlob(scope, subscription);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            throw RuleSubscriptionScopeChanged();
        if (failure && isScopeChange(failure))
            std::rethrow_exception(failure);
        requireScope(scope);
        if (failure)
            blobError = ruleErrorText(failure);
        else if (!lists)
            blobError = QStringLiteral("TWRB materialization returned null");
    }
    // Tried only when the blob gave nothing. Groups that cannot be edited go straight to the
    // failure status below.
    if (!lists && subscription.canEdit()) {
        std::exception_ptr failure;
        try {
            lists = co_await fetchAllEntries(scope, subscription);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            throw RuleSubscriptionScopeChanged();
        if (failure && isScopeChange(failure))
            std::rethrow_exception(failure);
        if (failure)
            ruleSubscriptionsSyncLog(QStringLiteral("editable materialization failed for ") + subscriptionId + QStringLiteral(": blob=")
                + blobError + QStringLiteral(" entries=") + ruleErrorText(failure));
    }
    if (!lists) {
        setLocalStatus(airport, subscription, RuleLocalStatus::editableContentFailed);
        co_return std::nullopt;
    }
    std::optional<RuleSubscriptionEntries> folded;
    std::exception_ptr failure;
    try {
        // The content was fetched anew, so no operation counts as applied yet, unlike in the
        // cached case above.
        folded = co_await applyPendingOperations(scope, *lists, subscription, {});
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw RuleSubscriptionScopeChanged();
    if (failure) {
        if (isScopeChange(failure))
            std::rethrow_exception(failure);
        ruleSubscriptionsSyncLog(
            QStringLiteral("pending editable mutations invalid for ") + subscriptionId + QStringLiteral(": ") + ruleErrorText(failure));
        setLocalStatus(airport, subscription, RuleLocalStatus::editableContentFailed);
        co_return std::nullopt;
    }
    requireScope(scope);
    // An earlier failure is over once content is available. The status is cleared in the cache and
    // also in the returned record, which was folded from a copy still carrying it.
    if (subscription.localStatus) {
        clearLocalStatus(airport, subscription);
        subscription.localStatus.reset();
        folded->subscription = subscription;
    }
    m_entries.insert(subscriptionId, *folded);
    co_return folded;
}

// Follows the cursors until a page comes without one, then builds a snapshot from everything
// collected. The checks in the loop make sure that a faulty listing ends in an error and not in an
// endless loop.
QCoro::Task<AirportRuleSnapshot> RuleSubscriptions::fetchAllEntries(RuleSubscriptionScope scope, RuleSubscription subscription)
{
    QPointer<RuleSubscriptions> self(this);
    RuleEntryList collected;
    std::optional<QString> cursor;
    QSet<QString> seen;
    while (true) {
        const RuleEntryPage page = co_await m_api.listRuleEntries(subscription.id, cursor, editablePageLimit, std::nullopt);
        if (!self)
            throw RuleSubscriptionScopeChanged();
        requireScope(scope);
        collected += page.entries;
        // Tested after each page, so an oversized group stops early. A total equal to the limit
        // still passes.
        if (collected.size() > maxEditableEntries)
            throw RuleFormatError(QStringLiteral("Editable rule subscription exceeds the 200,000 entry limit"));
        if (!page.nextCursor)
            break;
        // An empty page that still has a cursor brings no progress, so it is treated as an error.
        if (page.entries.isEmpty())
            throw RuleStateError(QStringLiteral("Rule entry pagination returned an empty page with cursor: ") + *page.nextCursor);
        // Remembering every cursor also catches longer cycles: if the pages answer with A, B and A
        // again, the third answer throws.
        if (seen.contains(*page.nextCursor))
            throw RuleStateError(QStringLiteral("Rule entry pagination repeated cursor: ") + *page.nextCursor);
        seen.insert(*page.nextCursor);
        cursor = page.nextCursor;
    }
    const RuleMaterializeResult m = co_await materializeEntries(emptyLocalSnapshot(scope.airportId, now()), collected, {}, {});
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);
    co_return m.snapshot;
}

Future<RuleEntryPage> RuleSubscriptions::fetchEntriesPage(
    const QString& subscriptionId, const std::optional<QString>& cursor, const std::optional<RuleEntryAction>& action)
{
    return toFuture(fetchEntriesPageTask(subscriptionId, cursor, action));
}

// Fetches one page from the service and lays the queued local changes over it, so the listing
// shows edits that have not been uploaded yet.
QCoro::Task<RuleEntryPage> RuleSubscriptions::fetchEntriesPageTask(
    QString subscriptionId, std::optional<QString> cursor, std::optional<RuleEntryAction> action)
{
    QPointer<RuleSubscriptions> self(this);
    const RuleSubscriptionScope scope = currentScope();
    co_await loadInScope(scope);
    // Noted before the request because an operation may leave the queue while the page is under
    // way, and the page may not contain its effect yet.
    const PendingRuleMutationList before = pendingMutationsFor(scope, subscriptionId);
    const RuleEntryPage page = co_await m_api.listRuleEntries(subscriptionId, cursor, std::nullopt, action);
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);
    // Both notes joined: an operation that finished or was queued during the request counts.
    PendingRuleMutationList joined = before;
    QSet<QString> ids;
    for (const PendingRuleMutation& m : before)
        ids.insert(m.operationId);
    for (const PendingRuleMutation& m : pendingMutationsFor(scope, subscriptionId))
        if (!ids.contains(m.operationId))
            joined.append(m);
    RuleEntryPage out;
    // This stays the service's own count and is not adjusted for queued changes.
    out.total = page.total;
    out.nextCursor = page.nextCursor;
    // An empty cursor means the same as none: both ask for the start of the listing.
    const bool firstPage = !cursor || cursor->isEmpty();
    for (const RuleEntry& e : mergePendingIntoEntries(page.entries, joined, firstPage))
        if (!action || e.action == *action)
            out.entries.append(e);
    co_return out;
}

Future<RuleFileImportResult> RuleSubscriptions::importRuleFile(
    RuleSubscriptionAction defaultAction, const RuleEntryList& entries, const QString& name)
{
    const RuleSubscriptionScope scope = currentScope();
    return runSerialized<RuleFileImportResult>(scope, QStringLiteral("metadata"),
        [this, scope, defaultAction, entries, name] { return importRuleFileTask(scope, defaultAction, entries, name); });
}

// Checks the file, splits its rules by where they work, and stores a draft with a placeholder
// group before any upload. The caller gets its result as soon as the draft is saved; the upload
// follows through scheduleCreationReplay.
QCoro::Task<RuleFileImportResult> RuleSubscriptions::importRuleFileTask(
    RuleSubscriptionScope scope, RuleSubscriptionAction defaultAction, RuleEntryList entries, QString name)
{
    QPointer<RuleSubscriptions> self(this);
    co_await loadInScope(scope);
    const QString airport = scope.airportId;
    if (airport.isEmpty())
        throw RuleStateError(QStringLiteral("No airport context - cannot import routing rules"));
    const QString groupName = trimmedText(name);
    // The length is taken after trimming and counted in UTF-16 units, so a character outside the
    // basic plane uses two of the 64.
    if (groupName.isEmpty() || groupName.size() > 64)
        throw RuleFormatError(QStringLiteral("Rule file name must be 1-64 characters"));
    if (entries.isEmpty())
        throw RuleFormatError(QStringLiteral("Rule file does not contain any rules"));
    if (entries.size() > maxEditableEntries)
        throw RuleFormatError(QStringLiteral("Rule file exceeds the 200,000 entry limit"));

    const RuleMaterializeResult m = co_await materializeEntries(emptyLocalSnapshot(airport, now()), entries, {}, {});
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);
    const RuleMaterializeDiagnostics& d = m.diagnostics;
    RuleEntryList usable;
    RuleEntryList cloud;
    QList<RuleHostRefusal> localOnly;
    // Hosts without local support, skipped directives and hosts refused by the service are left
    // out. The rest is usable here, and it is also meant for upload unless the diagnostics mark it
    // as local only.
    for (const RuleEntry& e : entries) {
        if (d.unsupportedHosts.contains(e.host) || d.skippedDirectives.contains(e.host) || d.serverRejectedHosts.contains(e.host))
            continue;
        usable.append(e);
        if (d.localOnlyHosts.contains(e.host))
            localOnly.append({ e.host, d.localOnlyHosts.value(e.host) });
        else
            cloud.append(e);
    }
    if (usable.isEmpty()) {
        // The reasons for refusal are collected only when nothing is usable. If some rules work,
        // the others are dropped and the import goes on.
        QList<RuleHostRefusal> rejected;
        for (const RuleEntry& e : entries)
            if (d.serverRejectedHosts.contains(e.host))
                rejected.append({ e.host, d.serverRejectedHosts.value(e.host) });
        if (rejected.isEmpty())
            throw RuleEditRefused(RuleEditRefused::Kind::fileNoLocalRules);
        throw RuleEditRefused(RuleEditRefused::Kind::fileUnusableAnywhere, rejected);
    }
    // Rules that work only on this device cannot form a group of their own, so such a file is
    // refused before anything is stored.
    if (cloud.isEmpty()) {
        if (localOnly.isEmpty())
            throw RuleEditRefused(RuleEditRefused::Kind::fileNoCloudRules);
        throw RuleEditRefused(RuleEditRefused::Kind::fileLocalOnly, localOnly);
    }

    const qint64 createdUs = nextOperationMicros();
    PendingRuleCreation creation;
    // Both ids are fixed here, the local one derived from the operation id. They stay the same
    // when negotiateDraft later narrows the entries, so the waiter and the placeholder still
    // match.
    creation.operationId = PendingRuleCreation::makeOperationId(airport, groupName, createdUs, cloud);
    creation.localId = PendingRuleCreation::localIdFor(creation.operationId);
    creation.name = groupName;
    creation.defaultAction = defaultAction;
    creation.entries = cloud;
    // Holds the local-only rules as well, so that the full set can be rebuilt here if the cached
    // snapshot is lost.
    creation.localEntries = usable;
    creation.createdAt = createdUs / 1000;
    const RuleSubscription placeholder = placeholderForDraft(creation);

    m_pendingCreations[airport].append(creation);
    RuleSubscriptionList list = m_subscriptions.value(airport);
    // Guards against a second record with the same local id in the list.
    removeById(list, creation.localId);
    list.append(placeholder);
    m_subscriptions.insert(airport, list);
    // The snapshot from the check above is stored under the local id right away, so the rules are
    // available on this device before the service has answered.
    m_entries.insert(creation.localId, RuleSubscriptionEntries { placeholder, m.snapshot, {} });
    recomputeUsage(airport);
    notifyChanged(airport);
    co_await savePendingCreates(scope, airport);
    co_await saveMetadata(scope, airport);
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);

    RuleFileImportResult result;
    // Registered before the replay is scheduled, for the same reason as in editLocalEntriesTask.
    result.sync = registerWaiter(creation.operationId);
    // For 10 entries with 1 unsupported and 2 that work only here, enabled is 9 and localOnly is
    // 2, which leaves 7 for the upload.
    result.enabled = int(usable.size());
    result.localOnly = int(usable.size() - cloud.size());
    scheduleCreationReplay(scope, creation.localId);
    co_return result;
}
