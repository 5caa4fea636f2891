// The refresh of the list and what a connect needs: the metadata check, the materialization
// of every enabled group (blob cache, local drafts, queued changes) and the core's records.

#include "app/routing/rule_sets/rule_subscriptions.h"

#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/routing/rule_sets/rule_subscription_list_reply.h"
#include "app/routing/rule_text.h"
#include "app/routing/rules/rule_blob_codec.h"
#include "app/routing/rules/rule_blob_fetcher.h"
#include "app/runtime/timeout.h"
#include "app/runtime/worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace {

void ruleSubscriptionsMaterializeLog(const QString& line)
{
    appLog(QStringLiteral("[RuleSubscriptions] ") + line);
}

template <typename E> bool holds(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The refusal of the service's API generation to serve an operation (raised by the query
// client with a "provider_v3_..." reason code).
bool isContractIncompatibility(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return e.code().startsWith(QStringLiteral("provider_v3"));
    } catch (...) {
        return false;
    }
}

QString errorTypeName(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RuleSubscriptionException&) {
        return QStringLiteral("RuleSubscriptionException");
    } catch (const AppError& e) {
        return e.code();
    } catch (const std::exception&) {
        return QStringLiteral("std::exception");
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

struct CachedBlob {
    std::optional<QByteArray> bytes;
    QString digest;
    bool readFailed = false;
};

} // namespace

// ---- the list from the service

void RuleSubscriptions::applyListing(const RuleSubscriptionScope& scope, const RuleSubscriptionListReply& reply)
{
    const QString airport = scope.airportId;
    RuleSubscriptionList list;
    for (const RuleSubscription& s : reply.subscriptions)
        if (!trimmedText(s.id).isEmpty())
            list.append(s);
    // Groups imported here and not yet created on the service stay listed.
    for (const PendingRuleCreation& c : m_pendingCreations.value(airport)) {
        if (findSubscription(list, c.localId))
            continue;
        list.append(placeholderForDraft(c));
    }
    m_subscriptions.insert(airport, list);
    m_defaultGroups.insert(airport, reply.defaultGroups);
    m_defaultGroupsKnown.insert(airport);
    m_usage.insert(airport, reply.usage());
    recomputeUsage(airport);
    notifyChanged(airport);
}

QCoro::Task<void> RuleSubscriptions::listFromService(RuleSubscriptionScope scope, bool rethrow)
{
    QPointer<RuleSubscriptions> self(this);
    const QString airport = scope.airportId;
    std::exception_ptr error;
    try {
        const RuleSubscriptionListReply reply = co_await m_api.listRuleSubscriptions();
        if (!self)
            co_return;
        requireScope(scope);
        applyListing(scope, reply);
        co_await saveMetadata(scope, airport);
        co_await saveDefaults(scope, airport);
        if (!self)
            co_return;
        requireScope(scope);
        co_return;
    } catch (const RuleSubscriptionScopeChanged&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    requireScope(scope);
    if (!m_subscriptions.contains(airport))
        m_subscriptions.insert(airport, {});
    if (isUnknownOperation(error)) {
        if (!m_unsupportedAirports.contains(airport))
            ruleSubscriptionsMaterializeLog(QStringLiteral("airport=") + airport
                + QStringLiteral(" middleware does not support rule subscriptions yet (1004 unknown action); feature degrades to 0 subs. "
                                 "This is expected during the Phase F rollout window."));
        m_unsupportedAirports.insert(airport);
        m_defaultGroups.insert(airport, {});
        m_defaultGroupsKnown.insert(airport);
        notifyChanged(airport);
        co_await saveDefaults(scope, airport);
        co_return;
    }
    ruleSubscriptionsMaterializeLog(QStringLiteral("refresh failed for airport=") + airport + QStringLiteral(": ") + ruleErrorText(error));
    if (rethrow)
        std::rethrow_exception(error);
}

Future<QList<RuleSubscriptionEntries>> RuleSubscriptions::refresh(bool rethrow)
{
    return toFuture(refreshTask(rethrow));
}

QCoro::Task<QList<RuleSubscriptionEntries>> RuleSubscriptions::refreshTask(bool rethrow)
{
    QPointer<RuleSubscriptions> self(this);
    co_await ensureLoaded();
    const RuleSubscriptionScope scope = currentScope();
    if (scope.airportId.isEmpty())
        co_return {};
    const QString key = scope.key(QStringLiteral("refresh"));
    const auto running = m_refreshesInFlight.constFind(key);
    if (running != m_refreshesInFlight.cend()) {
        const Future<void> joined = *running;
        try {
            co_await joined;
        } catch (...) {
            if (rethrow)
                throw;
        }
        if (!self)
            co_return {};
        co_return co_await materializeAll();
    }
    Future<void> listing
        = runSerialized<void>(scope, QStringLiteral("metadata"), [this, scope, rethrow] { return listFromService(scope, rethrow); });
    m_refreshesInFlight.insert(key, listing);
    listing.onReady(this, [this, key, listing] {
        if (m_refreshesInFlight.value(key).sameAs(listing))
            m_refreshesInFlight.remove(key);
    });
    co_await listing;
    if (!self)
        co_return {};
    co_return co_await materializeAll();
}

void RuleSubscriptions::markMetadataRefused(const RuleSubscriptionScope& scope, const std::exception_ptr& error)
{
    const QString airport = scope.airportId;
    const bool isNew = !m_metadataDegraded.contains(airport);
    m_metadataDegraded.insert(airport);
    m_defaultGroups.insert(airport, {});
    m_defaultGroupsKnown.insert(airport);
    if (!m_subscriptions.contains(airport))
        m_subscriptions.insert(airport, {});
    notifyChanged(airport);
    if (!isNew)
        return;
    const QString text = ruleErrorText(error);
    ruleSubscriptionsMaterializeLog(QStringLiteral("airport=") + airport + QStringLiteral(" rule metadata refused by the service (") + text
        + QStringLiteral("); connecting with no airport default groups for this session and retrying on the next connect"));
    if (!m_reportError)
        return;
    try {
        Future<void> queued = m_reportError(
            QStringLiteral("rule_subscription_service"), text, errorTypeName(error), QStringLiteral("rule-metadata-degraded"));
        queued.onReady([queued] {
            if (queued.hasError())
                ruleSubscriptionsMaterializeLog(QStringLiteral("degraded telemetry queue failed: ") + ruleErrorText(queued.error()));
        });
    } catch (...) {
        ruleSubscriptionsMaterializeLog(QStringLiteral("degraded telemetry queue failed: ") + ruleErrorText(std::current_exception()));
    }
}

Future<void> RuleSubscriptions::ensureMetadataForConnect()
{
    return toFuture(ensureMetadataForConnectTask());
}

QCoro::Task<void> RuleSubscriptions::ensureMetadataForConnectTask()
{
    QPointer<RuleSubscriptions> self(this);
    co_await ensureLoaded();
    const RuleSubscriptionScope scope = currentScope();
    const QString airport = scope.airportId;
    if (airport.isEmpty())
        co_return;
    if (!m_defaultGroupsKnown.contains(airport) || m_metadataDegraded.contains(airport)) {
        const bool wasDegraded = m_metadataDegraded.contains(airport);
        std::exception_ptr failure;
        try {
            const Future<void> listing
                = runSerialized<void>(scope, QStringLiteral("metadata"), [this, scope] { return listFromService(scope, true); });
            co_await listing;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (failure) {
            if (holds<RuleSubscriptionScopeChanged>(failure))
                std::rethrow_exception(failure);
            if (!(holds<RuleSubscriptionException>(failure) || isContractIncompatibility(failure) || wasDegraded))
                std::rethrow_exception(failure);
            requireScope(scope);
            markMetadataRefused(scope, failure);
        } else if (m_defaultGroupsKnown.contains(airport)) {
            m_metadataDegraded.remove(airport);
        }
    }
    if (!m_defaultGroupsKnown.contains(airport))
        throw RuleSubscriptionConnectBlocked(RuleSubscriptionConnectBlocked::Reason::metadataNotLoaded);
}

// ---- materialization

Future<QList<RuleSubscriptionEntries>> RuleSubscriptions::materializeAll()
{
    return toFuture(materializeAllTask());
}

QCoro::Task<QList<RuleSubscriptionEntries>> RuleSubscriptions::materializeAllTask()
{
    QPointer<RuleSubscriptions> self(this);
    const RuleSubscriptionScope scope = currentScope();
    co_await ensureLoaded();
    if (!self)
        co_return {};
    requireScope(scope);
    const RuleSubscriptionList list = subscriptionsFor(scope);
    for (const PendingRuleCreation& c : m_pendingCreations.value(scope.airportId))
        scheduleCreationReplay(scope, c.localId);
    QSet<QString> withQueuedChanges;
    for (const PendingRuleMutation& m : m_pendingMutations.value(scope.airportId))
        withQueuedChanges.insert(m.subscriptionId);
    for (const QString& id : withQueuedChanges)
        scheduleMutationReplay(scope, id);

    RuleSubscriptionList enabled;
    for (const RuleSubscription& s : list)
        if (s.enabled)
            enabled.append(s);
    if (enabled.isEmpty())
        co_return {};

    // At most three at a time, in list order; the whole set within the budget.
    struct Run {
        RuleSubscriptionList pending;
        qsizetype next = 0;
        qsizetype active = 0;
        QList<std::optional<RuleSubscriptionEntries>> results;
        Completer<void> done;
    };
    auto run = std::make_shared<Run>();
    run->pending = enabled;
    run->results.resize(enabled.size());
    // The starter holds itself only weakly (a strong copy would keep it, the run and every
    // result alive for good); this frame and each materialization still running hold it.
    std::shared_ptr<std::function<void()>> startNext = std::make_shared<std::function<void()>>();
    *startNext = [this, self, scope, run, weakNext = std::weak_ptr<std::function<void()>>(startNext)] {
        while (self && !run->done.isCompleted() && run->active < materializeConcurrency && run->next < run->pending.size()) {
            const qsizetype index = run->next++;
            ++run->active;
            Future<std::optional<RuleSubscriptionEntries>> one = toFuture(materializeOne(scope, run->pending[index]));
            one.onReady([run, one, index, startNext = weakNext.lock()] {
                --run->active;
                if (one.hasError()) {
                    run->done.fail(one.error());
                    return;
                }
                run->results[index] = one.result();
                if (run->next >= run->pending.size() && run->active == 0)
                    run->done.complete();
                else
                    (*startNext)();
            });
        }
    };
    (*startNext)();
    try {
        const Future<void> bounded = withTimeout(run->done.future(), materializeBudget, m_clock);
        co_await bounded;
    } catch (const TimeoutError&) {
        throw RuleSubscriptionConnectBlocked(RuleSubscriptionConnectBlocked::Reason::loadTimedOut);
    }
    if (!self)
        co_return {};
    requireScope(scope);
    QList<RuleSubscriptionEntries> out;
    for (const std::optional<RuleSubscriptionEntries>& r : run->results)
        if (r)
            out.append(*r);
    co_return out;
}

QCoro::Task<std::optional<RuleSubscriptionEntries>> RuleSubscriptions::materializeOne(RuleSubscriptionScope scope, RuleSubscription s)
{
    QPointer<RuleSubscriptions> self(this);
    const QString airport = scope.airportId;
    const std::optional<RuleSubscriptionEntries> cached = cachedEntries(s.id);
    try {
        if (cached && cached->subscription.sha256 == s.sha256) {
            RuleSubscriptionEntries r = co_await applyPendingOperations(scope, cached->snapshot, s, cached->appliedOperationIds);
            if (!self)
                co_return std::nullopt;
            requireScope(scope);
            m_entries.insert(s.id, r);
            co_return r;
        }
        if (const PendingRuleCreation* draft = findPendingCreation(airport, s.id)) {
            const RuleEntryList local = draft->localEntries;
            const RuleMaterializeResult m = co_await materializeEntries(emptyLocalSnapshot(airport, now()), local, {}, {});
            if (!self)
                co_return std::nullopt;
            requireScope(scope);
            RuleSubscriptionEntries r { s, m.snapshot, {} };
            m_entries.insert(s.id, r);
            co_return r;
        }
        const Future<std::optional<AirportRuleSnapshot>> loading = withTimeout(toFuture(loadBlob(scope, s)), blobBudget, m_clock);
        const std::optional<AirportRuleSnapshot> blob = co_await loading;
        if (!self)
            co_return std::nullopt;
        requireScope(scope);
        if (!blob)
            throw RuleSubscriptionConnectBlocked(RuleSubscriptionConnectBlocked::Reason::contentUnusable);
        clearLocalStatus(airport, s);
        RuleSubscriptionEntries r = co_await applyPendingOperations(scope, *blob, s, {});
        if (!self)
            co_return std::nullopt;
        requireScope(scope);
        m_entries.insert(s.id, r);
        co_return r;
    } catch (const RuleSubscriptionScopeChanged&) {
        throw;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!self)
            co_return std::nullopt;
        requireScope(scope);
        const bool blocks = s.blocks();
        if (!cached || (blocks && !cached->subscription.blocks())) {
            setLocalStatus(airport, s, RuleLocalStatus::contentFailed);
            if (blocks)
                throw RuleSubscriptionConnectBlocked(RuleSubscriptionConnectBlocked::Reason::blockingGroupUnavailable, s.name);
            ruleSubscriptionsMaterializeLog(QStringLiteral("materialization failed for ") + s.id + QStringLiteral(" (") + s.name
                + QStringLiteral("): ") + ruleErrorText(error) + QStringLiteral("; non-blocking subscription skipped"));
            co_return std::nullopt;
        }
        ruleSubscriptionsMaterializeLog(QStringLiteral("materialization failed for ") + s.id + QStringLiteral(" (") + s.name
            + QStringLiteral("): ") + ruleErrorText(error) + QStringLiteral("; retaining last-known-good sha=")
            + cached->subscription.sha256);
        setLocalStatus(airport, s, RuleLocalStatus::keptLastGood);
        co_return RuleSubscriptionEntries { s, cached->snapshot, {} };
    }
}

QCoro::Task<std::optional<AirportRuleSnapshot>> RuleSubscriptions::loadBlob(RuleSubscriptionScope scope, RuleSubscription s)
{
    QPointer<RuleSubscriptions> self(this);
    requireScope(scope);
    const QString expected = s.sha256.toLower();
    const QString path = blobCachePath(s.id);
    auto cacheRead = runInWorker([path] {
        CachedBlob c;
        QFile file(path);
        if (!file.exists())
            return c;
        if (!file.open(QIODevice::ReadOnly)) {
            c.readFailed = true;
            return c;
        }
        c.bytes = file.readAll();
        c.digest = Crypto::hex(Crypto::sha256(*c.bytes));
        return c;
    });
    const CachedBlob cached = co_await cacheRead;
    if (!self)
        co_return std::nullopt;
    std::optional<QByteArray> bytes;
    if (cached.bytes && cached.digest == expected) {
        bytes = cached.bytes;
    } else if (cached.bytes) {
        ruleSubscriptionsMaterializeLog(QStringLiteral("cached blob sha mismatch for ") + s.id + QStringLiteral(", re-downloading"));
    }
    if (!bytes) {
        const RulesBlobResponse response = co_await m_blobs.fetchSubscriptionBlob(scope.airportId, s.sha256);
        if (!self)
            co_return std::nullopt;
        requireScope(scope);
        const QString actual = Crypto::hex(Crypto::sha256(response.body));
        if (actual != expected) {
            ruleSubscriptionsMaterializeLog(QStringLiteral("sha256 mismatch for ") + s.id + QStringLiteral(": expected=") + expected
                + QStringLiteral(" actual=") + actual + QStringLiteral(" size=") + QString::number(response.body.size())
                + QStringLiteral(" — refusing to use blob"));
            co_return std::nullopt;
        }
        bytes = response.body;
        const QByteArray body = response.body;
        auto cacheWrite = runInWorker([path, body] {
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return file.errorString();
            if (file.write(body) != body.size() || !file.flush())
                return file.errorString();
            ::fsync(file.handle());
            return QString();
        });
        const QString error = co_await cacheWrite;
        if (!self)
            co_return std::nullopt;
        if (!error.isEmpty())
            ruleSubscriptionsMaterializeLog(QStringLiteral("blob cache write failed for ") + s.id + QStringLiteral(": ") + error);
    }
    requireScope(scope);
    const QByteArray body = *bytes;
    try {
        auto decoding = runInWorker([body]() -> std::optional<AirportRuleSnapshot> {
            try {
                return decodeRuleBlob(body);
            } catch (const AppError&) {
                return std::nullopt;
            }
        });
        co_return co_await decoding;
    } catch (...) {
        ruleSubscriptionsMaterializeLog(
            QStringLiteral("isolate decode failed for ") + s.id + QStringLiteral(": ") + ruleErrorText(std::current_exception()));
        co_return std::nullopt;
    }
}

QCoro::Task<RuleSubscriptionEntries> RuleSubscriptions::applyPendingOperations(
    RuleSubscriptionScope scope, AirportRuleSnapshot lists, RuleSubscription s, QSet<QString> applied)
{
    PendingRuleMutationList operations;
    qsizetype items = lists.ruleCount();
    for (const PendingRuleMutation& m : m_pendingMutations.value(scope.airportId)) {
        if (m.subscriptionId != s.id || applied.contains(m.operationId))
            continue;
        operations.append(m);
        items += m.itemCount();
    }
    if (operations.isEmpty())
        co_return RuleSubscriptionEntries { s, lists, applied };
    const QDateTime at = now();
    AirportRuleSnapshot result;
    if (items < workerThreshold) {
        result = replayEntryMutations(lists, operations, at);
    } else {
        // "rule-entry-pending-replay": the worker gets copies and returns a new snapshot.
        auto replaying = runInWorker([lists, operations, at] { return replayEntryMutations(lists, operations, at); });
        result = co_await replaying;
    }
    for (const PendingRuleMutation& m : operations)
        applied.insert(m.operationId);
    m_replayedOperations += int(operations.size());
    co_return RuleSubscriptionEntries { s, result, applied };
}

QCoro::Task<RuleMaterializeResult> RuleSubscriptions::materializeEntries(
    AirportRuleSnapshot lists, RuleEntryList add, RuleEntryList update, QStringList remove)
{
    const QDateTime at = now();
    auto work = [lists, add, update, remove, at] {
        RuleMaterializeResult r;
        r.snapshot = materializeRuleEntries(lists, add, remove, update, at, &r.diagnostics);
        return r;
    };
    if (add.size() + update.size() + remove.size() + lists.ruleCount() < workerThreshold)
        co_return work();
    auto applying = runInWorker(work); // "rule-entry-materialize"
    co_return co_await applying;
}

Future<std::optional<QList<RuleSubscriptionRouting>>> RuleSubscriptions::snapshotForCore()
{
    return toFuture(snapshotForCoreTask());
}

QCoro::Task<std::optional<QList<RuleSubscriptionRouting>>> RuleSubscriptions::snapshotForCoreTask()
{
    const QList<RuleSubscriptionEntries> all = co_await materializeAll();
    if (all.isEmpty())
        co_return std::nullopt;
    QList<RuleSubscriptionRouting> out;
    for (const RuleSubscriptionEntries& e : all)
        out.append(RuleSubscriptionRouting { e.subscription.defaultAction, e.subscription.id, e.snapshot });
    co_return out;
}
