/*
 * Holds the rule subscriptions, default groups, pending edits and pending imports of each airport
 * in memory, loads them from the preferences store and writes them back under keys that end in the
 * airport id. Work runs under a scope from currentScope, which raises the generation when the
 * airport, session or account changes; asynchronous steps test the scope again after waiting, so
 * results for a former owner are dropped. ensureLoaded shares one running load among its callers.
 * Writes form a single chain and run one after another in the order they were queued. An account
 * change empties the memory first and then the store, through that same chain.
 */
#include "app/routing/rule_sets/rule_subscriptions.h"

#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/routing/routing_errors.h"
#include "app/routing/rule_text.h"

#include <QDir>

#include <algorithm>
#include <functional>

namespace {

// Not owned: setInstance only records the pointer, and the object has to outlive its use through
// instance().
RuleSubscriptions* g_instance = nullptr;

void ruleSubscriptionsLog(const QString& line)
{
    appLog(QStringLiteral("[RuleSubscriptions] ") + line);
}

// The stored JSON list under key, or none when the key is absent. Throws for a value that
// is not a JSON list text.
std::optional<Json> storedList(const PreferencesStore& store, const QString& key)
{
    const std::optional<QString> text = store.getString(key);
    if (!text)
        return std::nullopt;
    const std::optional<Json> json = parseJson(text->toUtf8());
    if (!json || !json->is_array())
        throw RuleFormatError(QStringLiteral("not a JSON list"));
    return json;
}

// The count is added to and not reset, so callers start it at 0. An id of blanks only counts as
// empty.
RuleSubscriptionList withoutEmptyIds(const RuleSubscriptionList& list, int* dropped)
{
    RuleSubscriptionList kept;
    for (const RuleSubscription& s : list) {
        if (trimmedText(s.id).isEmpty())
            ++*dropped;
        else
            kept.append(s);
    }
    return kept;
}

} // namespace

// Decides what clearForAccountChange erases. A new kind of stored key has to be added here, or it
// stays behind for the next account.
bool isRuleSubscriptionStorageKey(const QString& key)
{
    return key.startsWith(RuleSubscriptions::metadataKeyPrefix()) || key.startsWith(RuleSubscriptions::defaultsKeyPrefix())
        || key.startsWith(RuleSubscriptions::pendingKeyPrefix()) || key.startsWith(RuleSubscriptions::createPendingKeyPrefix())
        || key == RuleSubscriptions::accountOwnerKey();
}

// Nothing is read here; the stored state is first touched by ensureLoaded.
RuleSubscriptions::RuleSubscriptions(Neighbours n, Clock& clock)
    : m_account(n.account)
    , m_api(n.api)
    , m_preferences(std::move(n.preferences))
    , m_blobs(n.blobs)
    , m_supportDirectory(std::move(n.supportDirectory))
    , m_refreshRoutingRules(std::move(n.refreshRoutingRules))
    , m_reportError(std::move(n.reportError))
    , m_clock(clock)
{
}

RuleSubscriptions::~RuleSubscriptions()
{
    // Another service may have been registered since, and its registration must survive the end of
    // this one.
    if (g_instance == this)
        g_instance = nullptr;
}

RuleSubscriptions& RuleSubscriptions::instance()
{
    // Q_ASSERT is gone in release builds, so setInstance has to run before the first call.
    Q_ASSERT(g_instance);
    return *g_instance;
}

void RuleSubscriptions::setInstance(RuleSubscriptions* service)
{
    g_instance = service;
}

QDateTime RuleSubscriptions::now() const
{
    return m_clock.wallNow().toLocalTime();
}

qint64 RuleSubscriptions::nextOperationMicros()
{
    // Follows the clock unless it stands still or runs backwards, then counts on by one: after
    // 1000, a clock at 990 gives 1001. The values of one service object therefore strictly
    // increase.
    m_lastOperationMicros = std::max(m_clock.wallNowMicros(), m_lastOperationMicros + 1);
    return m_lastOperationMicros;
}

// ---- scope

RuleSubscriptionScope RuleSubscriptions::currentScope()
{
    const QString airport = m_account.currentAirportId();
    const qint64 session = m_account.sessionGeneration();
    const std::optional<QString> account = m_account.sessionAccountId();
    const bool airportChanged = m_airportId != airport;
    // This test and the next need an earlier recorded state, so the first call cannot mistake a
    // fresh start for a change of session or owner.
    const bool sessionChanged = m_sessionGeneration && *m_sessionGeneration != session;
    const bool ownerChanged = m_keyed && m_accountOwner != account;
    if (airportChanged || sessionChanged || ownerChanged) {
        m_airportId = airport;
        m_sessionGeneration = session;
        m_accountOwner = account;
        m_keyed = true;
        ++m_generation;
        m_refreshesInFlight.clear();
        // A switch of airport alone keeps the lists, which are stored by airport; a new session or
        // account must not see them.
        if (sessionChanged || ownerChanged)
            clearOwnerState();
    }
    return RuleSubscriptionScope { airport, m_generation, session };
}

bool RuleSubscriptions::isScopeCurrent(const RuleSubscriptionScope& scope) const
{
    // The airport id alone would not do: going from A to B and back to A, with a scope taken at
    // each step, raises the generation twice, so work begun under the first A stays stale. The
    // account is asked directly, which catches a switch before currentScope has recorded it.
    return scope.airportId == m_account.currentAirportId() && scope.generation == m_generation
        && scope.sessionGeneration == m_account.sessionGeneration();
}

void RuleSubscriptions::requireScope(const RuleSubscriptionScope& scope) const
{
    if (!isScopeCurrent(scope))
        throw RuleSubscriptionScopeChanged();
}

// Empties memory only; the store is left alone. m_waiters is not touched either, and
// resetForAirport answers those itself.
void RuleSubscriptions::clearOwnerState()
{
    m_subscriptions.clear();
    m_usage.clear();
    m_defaultGroups.clear();
    m_defaultGroupsKnown.clear();
    m_entries.clear();
    m_pendingMutations.clear();
    m_pendingCreations.clear();
    m_uploadSyncStates.clear();
    m_unsupportedAirports.clear();
    m_mutationReplays.clear();
    m_creationReplays.clear();
    m_metadataChains.clear();
    // Makes the next ensureLoaded read the store again, this time for the new owner.
    m_loaded = false;
}

void RuleSubscriptions::resetForAirport()
{
    ++m_generation;
    m_airportId = m_account.currentAirportId();
    m_sessionGeneration = m_account.sessionGeneration();
    m_accountOwner = m_account.sessionAccountId();
    m_keyed = true;
    m_refreshesInFlight.clear();
    clearOwnerState();
    // The table is swapped out before the first completion, because completing a waiter can run
    // code that registers or completes others and would change the hash during the loop. Each
    // waiter gets an outcome without a subscription.
    const QHash<QString, Completer<RuleOperationOutcome>> waiters = std::exchange(m_waiters, {});
    for (Completer<RuleOperationOutcome> waiter : waiters)
        waiter.complete(RuleOperationOutcome {});
    emit changed();
}

// Starts a new generation but, unlike resetForAirport, keeps the lists, the pending queues and the
// loaded mark. Operations under an older scope are turned away while the data stays available, and
// waiters remain registered.
void RuleSubscriptions::rekeyForTenant()
{
    ++m_generation;
    m_airportId = m_account.currentAirportId();
    m_sessionGeneration = m_account.sessionGeneration();
    m_accountOwner = m_account.sessionAccountId();
    m_keyed = true;
    m_refreshesInFlight.clear();
    m_metadataChains.clear();
    m_mutationReplays.clear();
    m_creationReplays.clear();
    emit changed();
}

void RuleSubscriptions::notifyChanged(const QString& airportId)
{
    // Data of other airports can change too, for instance during a load, but only the airport
    // recorded last is signalled.
    if (airportId == m_airportId)
        emit changed();
}

// ---- stored state

Future<void> RuleSubscriptions::ensureLoaded()
{
    // Taken before m_loaded is looked at, since currentScope may clear the state and reset that
    // mark; the other order could report a former owner's data as loaded.
    const RuleSubscriptionScope scope = currentScope();
    if (m_loaded)
        return Future<void>::ready();
    if (m_loadInFlight)
        return *m_loadInFlight;
    Future<void> loading = toFuture(load(scope));
    // Only a load that is still running is worth sharing. One that ended at once is not recorded,
    // so if it failed the next call starts afresh.
    if (loading.isReady())
        return loading;
    m_loadInFlight = loading;
    // Runs after a failure as well, so a failed load does not stay in the slot and the next call
    // tries again.
    loading.onReady(this, [this, loading] {
        if (m_loadInFlight && m_loadInFlight->sameAs(loading))
            m_loadInFlight.reset();
    });
    return loading;
}

// The load may have been started by another caller under another scope, so the scope given here is
// tested once more when it ends.
QCoro::Task<void> RuleSubscriptions::loadInScope(RuleSubscriptionScope scope)
{
    QPointer<RuleSubscriptions> self(this);
    co_await ensureLoaded();
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);
}

QCoro::Task<void> RuleSubscriptions::load(RuleSubscriptionScope scope)
{
    // The service can be destroyed while a coroutine waits. The pointer is null then, and it has
    // to be tested after a co_await before a member is used.
    QPointer<RuleSubscriptions> self(this);
    const std::shared_ptr<PreferencesStore> store = co_await m_preferences();
    if (!self)
        co_return;
    requireScope(scope);
    co_await loadFrom(scope, store);
}

// Never suspends, so the scope tested by load() holds throughout. A co_await added here would need
// the object and the scope tested again behind it.
QCoro::Task<void> RuleSubscriptions::loadFrom(RuleSubscriptionScope scope, std::shared_ptr<PreferencesStore> store)
{
    std::optional<QString> owner;
    try {
        owner = store->getString(accountOwnerKey());
    } catch (const PreferenceTypeError&) {
        // An owner entry of the wrong type counts as absent, and lists without an owner entry are
        // loaded.
        owner.reset();
    }
    const std::optional<QString> account = m_account.sessionAccountId();
    // An owner entry for A with account A goes on; with account B, or with no account, nothing is
    // read.
    if (owner && owner != account) {
        // Another account's data is never read.
        if (account)
            m_loaded = true;
        // With no account m_loaded stays false, so later calls look again until one is known.
        co_return;
    }

    // The passes only collect what needs repair. Removing and rewriting go through the write chain
    // after m_loaded is set, so readers do not wait for them.
    QStringList corruptKeys;
    QStringList rewrite;
    QStringList emptyCreationKeys;
    const QStringList keys = store->keys();
    // Every stored list under prefix, by airport; one that does not read is logged as
    // "<what> corrupt for airport=..." and its key removed.
    auto readLists
        = [&](const QString& prefix, const QString& what, const std::function<void(const QString&, const QString&, const Json*)>& read) {
              for (const QString& key : keys) {
                  if (!key.startsWith(prefix))
                      continue;
                  const QString airport = key.mid(prefix.size());
                  // An AppError costs only this one key; any other exception leaves the pass and
                  // fails the load.
                  try {
                      const std::optional<Json> json = storedList(*store, key);
                      read(key, airport, json ? &*json : nullptr);
                  } catch (const AppError& e) {
                      ruleSubscriptionsLog(what + QStringLiteral(" corrupt for airport=") + airport + QStringLiteral(": ") + e.message()
                          + QStringLiteral("; discarding"));
                      corruptKeys.append(key);
                  }
              }
          };
    readLists(metadataKeyPrefix(), QStringLiteral("disk metadata"), [&](const QString&, const QString& airport, const Json* json) {
        int dropped = 0;
        const RuleSubscriptionList list = withoutEmptyIds(ruleSubscriptionsFromJson(json), &dropped);
        if (dropped > 0) {
            ruleSubscriptionsLog(QStringLiteral("dropped ") + QString::number(dropped)
                + QStringLiteral(" corrupt empty-id metadata row(s) for airport=") + airport);
            // Without this rewrite the same rows would be found and logged again at each load.
            rewrite.append(airport);
        }
        m_subscriptions.insert(airport, list);
    });
    readLists(defaultsKeyPrefix(), QStringLiteral("default-group cache"), [&](const QString&, const QString& airport, const Json* json) {
        int dropped = 0;
        m_defaultGroups.insert(airport, withoutEmptyIds(ruleSubscriptionsFromJson(json), &dropped));
        // Marked even if the list is empty, which keeps an empty cache distinct from an airport
        // with none stored.
        m_defaultGroupsKnown.insert(airport);
    });
    readLists(pendingKeyPrefix(), QStringLiteral("pending mutation queue"), [&](const QString&, const QString& airport, const Json* json) {
        m_pendingMutations.insert(airport, json ? pendingMutationsFromJson(*json) : PendingRuleMutationList {});
    });
    // Has to follow the metadata pass, whose insert would replace the list and lose the
    // placeholders added to it here.
    readLists(createPendingKeyPrefix(), QStringLiteral("pending file import queue"),
        [&](const QString& key, const QString& airport, const Json* json) {
            PendingRuleCreationList valid;
            for (const PendingRuleCreation& c : json ? pendingCreationsFromJson(*json) : PendingRuleCreationList {})
                if (c.isValid())
                    valid.append(c);
            if (valid.isEmpty()) {
                // A queue without a valid import left is removed from the store, and no empty
                // entry is made in memory.
                emptyCreationKeys.append(key);
                return;
            }
            m_pendingCreations.insert(airport, valid);
            RuleSubscriptionList& list = m_subscriptions[airport];
            for (const PendingRuleCreation& c : valid) {
                const RuleSubscription placeholder = placeholderForDraft(c);
                auto listed = std::find_if(list.begin(), list.end(), [&](const RuleSubscription& s) { return s.id == c.localId; });
                // A draft already among the rows keeps its row and takes only the two local
                // figures; a missing one gets the placeholder, so each valid import has a row to
                // show.
                if (listed != list.end()) {
                    listed->localEntryCount = placeholder.localEntryCount;
                    listed->localSizeBytes = placeholder.localSizeBytes;
                } else {
                    list.append(placeholder);
                }
            }
        });
    // Set before the signal, so a receiver that calls ensureLoaded finds the load done.
    m_loaded = true;
    notifyChanged(scope.airportId);

    if (!corruptKeys.isEmpty() || !emptyCreationKeys.isEmpty()) {
        const QStringList removals = corruptKeys + emptyCreationKeys;
        spawn(enqueueStorageWrite(scope,
                  [removals](PreferencesStore& prefs) -> QCoro::Task<void> {
                      for (const QString& key : removals)
                          co_await prefs.remove(key);
                  }),
            QStringLiteral("rule subscription corrupt-key removal"));
    }
    for (const QString& airport : rewrite) {
        Future<void> write = saveMetadata(scope, airport);
        // A change of scope is the normal end of a write whose owner has gone, so it is not logged
        // as a failure.
        write.onReady([write] {
            if (write.hasError() && !isScopeChange(write.error()))
                ruleSubscriptionsLog(QStringLiteral("failed to persist sanitized metadata: ") + ruleErrorText(write.error()));
        });
    }
    co_return;
}

Future<void> RuleSubscriptions::enqueueStorageWrite(const RuleSubscriptionScope& scope, StorageStep step)
{
    // The link waits for the current tail and then becomes the new one. No co_await may come
    // between these steps, or two writes could follow the same predecessor and run side by side.
    Future<void> link = toFuture(storageLink(scope, std::move(step), m_storageWriteChain));
    // The chain swallows each link's failure, so one failed write never blocks the next.
    Completer<void> tail;
    link.onReady([tail]() mutable { tail.complete(); });
    m_storageWriteChain = tail.future();
    return link;
}

// The step is taken by value so that it lives in this coroutine's frame: the steps passed in are
// lambda coroutines that use their captures after suspending, and a reference could dangle by
// then.
QCoro::Task<void> RuleSubscriptions::storageLink(RuleSubscriptionScope scope, StorageStep step, Future<void> previous)
{
    QPointer<RuleSubscriptions> self(this);
    try {
        // Only the end of the earlier write matters here; its error belongs to whoever queued it.
        co_await previous;
    } catch (...) {
    }
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);
    const std::shared_ptr<PreferencesStore> store = co_await m_preferences();
    if (!self)
        throw RuleSubscriptionScopeChanged();
    // The last test before the step: a write queued for a former owner stops here and does not
    // reach the store.
    requireScope(scope);
    co_await step(*store);
    if (!self)
        throw RuleSubscriptionScopeChanged();
    // The step has run by now. Throwing here undoes nothing, it only tells the caller that the
    // scope changed meanwhile.
    requireScope(scope);
}

Future<void> RuleSubscriptions::saveText(const RuleSubscriptionScope& scope, QString key, std::optional<QString> text, bool withOwner)
{
    // Read when the save is queued and not when it runs, so the entry names the account that the
    // text belongs to.
    const std::optional<QString> owner = withOwner ? m_account.sessionAccountId() : std::nullopt;
    return enqueueStorageWrite(scope, [key, text, owner](PreferencesStore& store) -> QCoro::Task<void> {
        // No text means the key is removed, which is how an emptied queue leaves the store.
        const bool persisted = text ? co_await store.setString(key, *text) : co_await store.remove(key);
        if (!persisted)
            throw RuleStateError(QStringLiteral("Failed to save rule subscription data"));
        if (owner && !co_await store.setString(RuleSubscriptions::accountOwnerKey(), *owner))
            throw RuleStateError(QStringLiteral("Failed to save rule subscription data"));
    });
}

Future<void> RuleSubscriptions::saveMetadata(const RuleSubscriptionScope& scope, const QString& airportId)
{
    // The list is turned into text now, so a change made while the write is waiting needs a save
    // of its own. The final argument also stores the account id, which loadFrom compares before
    // reading the lists.
    return saveText(
        scope, metadataKeyPrefix() + airportId, compactJsonText(ruleSubscriptionsToJson(m_subscriptions.value(airportId))), true);
}

Future<void> RuleSubscriptions::saveDefaults(const RuleSubscriptionScope& scope, const QString& airportId)
{
    return saveText(scope, defaultsKeyPrefix() + airportId, compactJsonText(ruleSubscriptionsToJson(m_defaultGroups.value(airportId))));
}

Future<void> RuleSubscriptions::savePendingOperations(const RuleSubscriptionScope& scope, const QString& airportId)
{
    const PendingRuleMutationList list = m_pendingMutations.value(airportId);
    return saveText(scope, pendingKeyPrefix() + airportId,
        list.isEmpty() ? std::nullopt : std::optional<QString>(compactJsonText(pendingMutationsToJson(list))));
}

Future<void> RuleSubscriptions::savePendingCreates(const RuleSubscriptionScope& scope, const QString& airportId)
{
    // Only the drafts are saved here; loadFrom rebuilds a missing row for them from this queue.
    const PendingRuleCreationList list = m_pendingCreations.value(airportId);
    return saveText(scope, createPendingKeyPrefix() + airportId,
        list.isEmpty() ? std::nullopt : std::optional<QString>(compactJsonText(pendingCreationsToJson(list))));
}

Future<void> RuleSubscriptions::clearForAccountChange()
{
    return toFuture(clearForAccountChangeTask());
}

QCoro::Task<void> RuleSubscriptions::clearForAccountChangeTask()
{
    QPointer<RuleSubscriptions> self(this);
    // A load still running must end before the store is cleared. Its scope test fails after the
    // wait, because the reset below raises the generation, so it cannot fill the maps again.
    const std::optional<Future<void>> running = m_loadInFlight;
    resetForAirport();
    if (running) {
        try {
            const Future<void> load = *running;
            co_await load;
        } catch (...) {
        }
        if (!self)
            co_return;
    }
    // Taken after the wait, since the account may have changed again and the removal has to run
    // under the present scope.
    const RuleSubscriptionScope scope = currentScope();
    std::exception_ptr failure;
    try {
        // Going through the chain puts the removal behind writes queued earlier, so none of them
        // can bring a key back afterwards.
        const Future<void> removal = enqueueStorageWrite(scope, [](PreferencesStore& store) -> QCoro::Task<void> {
            for (const QString& key : store.keys()) {
                if (!isRuleSubscriptionStorageKey(key))
                    continue;
                co_await store.remove(key);
                // Asks the store itself whether the key is gone. One that remains ends the removal
                // with an error, and the keys after it are not tried.
                if (store.contains(key))
                    throw RuleStateError(QStringLiteral("Failed to clear account-owned rule data"));
            }
        });
        co_await removal;
    } catch (...) {
        // Held back so that the loaded mark below is set either way, and thrown on at the end.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Nothing is left to load for this owner, whether or not the removal went through.
    if (isScopeCurrent(scope))
        m_loaded = true;
    if (failure)
        std::rethrow_exception(failure);
}

// ---- reads

RuleSubscriptionList RuleSubscriptions::subscriptionsFor(const RuleSubscriptionScope& scope)
{
    requireScope(scope);
    int dropped = 0;
    RuleSubscriptionList list = withoutEmptyIds(m_subscriptions.value(scope.airportId), &dropped);
    if (dropped > 0) {
        ruleSubscriptionsLog(QStringLiteral("dropped ") + QString::number(dropped)
            + QStringLiteral(" corrupt empty-id metadata row(s) for airport=") + scope.airportId);
        // The cleaned list replaces the one in memory, so the same rows are not dropped and logged
        // again at the next read.
        m_subscriptions.insert(scope.airportId, list);
        Future<void> write = saveMetadata(scope, scope.airportId);
        write.onReady([write] {
            if (write.hasError() && !isScopeChange(write.error()))
                ruleSubscriptionsLog(QStringLiteral("failed to persist sanitized metadata: ") + ruleErrorText(write.error()));
        });
    }
    // Lower priority values come first, then older updates; the stable sort leaves full ties in
    // their stored order. Only the returned copy is sorted, not the list in memory.
    std::stable_sort(list.begin(), list.end(), [](const RuleSubscription& a, const RuleSubscription& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.updatedAt < b.updatedAt;
    });
    return list;
}

RuleSubscriptionList RuleSubscriptions::defaultGroupsOfCurrentAirport() const
{
    return m_defaultGroups.value(m_account.currentAirportId());
}

QSet<QString> RuleSubscriptions::disabledDefaultGroupIds() const
{
    // The leading :: picks the free function; without it the name would mean this member, which
    // takes no argument.
    return ::disabledDefaultGroupIds(defaultGroupsOfCurrentAirport());
}

std::optional<RuleSubscriptionUsage> RuleSubscriptions::usageFor(const QString& airportId) const
{
    // No value means that no figures are held for the airport, which is not the same as figures of
    // zero.
    const auto it = m_usage.constFind(airportId);
    return it == m_usage.cend() ? std::nullopt : std::optional<RuleSubscriptionUsage>(*it);
}

PendingRuleMutationList RuleSubscriptions::pendingMutationsFor(const RuleSubscriptionScope& scope, const QString& subscriptionId) const
{
    // The result is a copy in queue order. The scope only supplies the airport here, so a stale
    // one does not throw.
    PendingRuleMutationList out;
    for (const PendingRuleMutation& m : m_pendingMutations.value(scope.airportId))
        if (m.subscriptionId == subscriptionId)
            out.append(m);
    return out;
}

int RuleSubscriptions::pendingChangeCount(const QString& subscriptionId)
{
    int n = 0;
    for (const PendingRuleMutation& m : m_pendingMutations.value(m_account.currentAirportId()))
        n += m.subscriptionId == subscriptionId ? 1 : 0;
    return n;
}

// The pointer leads into m_pendingCreations and holds only until that table or the airport's queue
// changes; do not keep it across a co_await.
const PendingRuleCreation* RuleSubscriptions::findPendingCreation(const QString& airportId, const QString& localId) const
{
    const auto it = m_pendingCreations.constFind(airportId);
    if (it == m_pendingCreations.cend())
        return nullptr;
    for (const PendingRuleCreation& c : *it)
        if (c.localId == localId)
            return &c;
    return nullptr;
}

std::optional<LocalRuleDraftSyncState> RuleSubscriptions::draftSyncState(const QString& localId) const
{
    const auto it = m_uploadSyncStates.constFind(localId);
    return it == m_uploadSyncStates.cend() ? std::nullopt : std::optional<LocalRuleDraftSyncState>(*it);
}

std::optional<RuleSubscriptionEntries> RuleSubscriptions::cachedEntries(const QString& subscriptionId) const
{
    const auto it = m_entries.constFind(subscriptionId);
    return it == m_entries.cend() ? std::nullopt : std::optional<RuleSubscriptionEntries>(*it);
}

// ---- notes and figures

void RuleSubscriptions::setLocalStatus(const QString& airportId, const RuleSubscription& subscription, RuleLocalStatus status)
{
    // Only the id of the given subscription is used. An airport or group that is no longer listed
    // is ignored, and the status is set in memory without a save.
    const auto it = m_subscriptions.find(airportId);
    if (it == m_subscriptions.end())
        return;
    for (qsizetype i = 0; i < it->size(); ++i) {
        if (it->at(i).id != subscription.id)
            continue;
        // Repeating the same status ends here, so it causes no signal.
        if (it->at(i).localStatus == status)
            return;
        RuleSubscriptionList copy = *it;
        copy[i].localStatus = status;
        *it = copy;
        notifyChanged(airportId);
        return;
    }
}

void RuleSubscriptions::clearLocalStatus(const QString& airportId, const RuleSubscription& subscription)
{
    const auto it = m_subscriptions.find(airportId);
    if (it == m_subscriptions.end())
        return;
    for (qsizetype i = 0; i < it->size(); ++i) {
        if (it->at(i).id != subscription.id)
            continue;
        // As in setLocalStatus, no signal goes out when there is nothing to change.
        if (!it->at(i).localStatus)
            return;
        RuleSubscriptionList copy = *it;
        copy[i].localStatus.reset();
        *it = copy;
        notifyChanged(airportId);
        return;
    }
}

void RuleSubscriptions::recomputeUsage(const QString& airportId)
{
    const auto it = m_usage.find(airportId);
    // Works only on figures already held, because they carry the quotas that recomputedFrom keeps;
    // without them the airport stays without figures.
    if (it != m_usage.end())
        *it = it->recomputedFrom(m_subscriptions.value(airportId));
}

// ---- waiters

Future<RuleOperationOutcome> RuleSubscriptions::registerWaiter(const QString& operationId)
{
    // A second registration for the same operation shares the first one's future, so a single
    // completion answers everyone waiting for it.
    const auto it = m_waiters.constFind(operationId);
    if (it != m_waiters.cend())
        return it->future();
    Completer<RuleOperationOutcome> waiter;
    m_waiters.insert(operationId, waiter);
    return waiter.future();
}

void RuleSubscriptions::completeWaiter(const QString& operationId, std::optional<RuleSubscription> subscription)
{
    // An id without a waiter is ignored, which covers operations nobody waits for and those
    // already answered by a reset.
    const auto it = m_waiters.find(operationId);
    if (it == m_waiters.end())
        return;
    // Copied out and erased before completing, because the completion can run code that registers
    // the id again or changes the table, which would make the iterator invalid.
    Completer<RuleOperationOutcome> waiter = *it;
    m_waiters.erase(it);
    waiter.complete(RuleOperationOutcome { std::move(subscription) });
}

QString RuleSubscriptions::blobCachePath(const QString& subscriptionId) const
{
    // The hash turns an id of any length or characters, such as "default:ads", into a file name of
    // 64 hex digits. Only the path is built; no directory is created here.
    return QDir(m_supportDirectory())
        .filePath(QStringLiteral("rule_sub_blobs/") + Crypto::hex(Crypto::sha256(subscriptionId.toUtf8())) + QStringLiteral(".twrb"));
}
