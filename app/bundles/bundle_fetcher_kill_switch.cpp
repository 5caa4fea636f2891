// The kill-switch side of BundleFetcher: the journal of the engaged policy, the authoritative
// remote clear of each cycle, the replay before a connection is used and logout retention.

#include "app/bundles/bundle_fetcher.h"

#include "app/bundles/bundle_runtime.h"
#include "app/bundles/confirmed_journal_store.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/timeout.h"
#include "app/storage/account_id.h"

namespace {

const QString kKillSwitchKind = QStringLiteral("kill_switch");

// Drops just the engaged kill-switch records and keeps the rest in order, so a kill-switch record
// that is not engaged stays, unlike in pruneKillSwitches, which removes the whole kind.
QList<Json> withoutEngagedKillSwitches(const QList<Json>& journal)
{
    QList<Json> out;
    for (const Json& entry : journal)
        if (!BundleEnvelope::isEngagedKillSwitch(entry))
            out.append(entry);
    return out;
}

} // namespace

// Builds a record from a clear target alone, shaped so that the BundleEnvelope readers see an
// engaged kill switch: bundle_id carries the switch id, so journalHolds can match it. With
// withScopeValue false, or when the target has no value, scope_value is left out.
Json BundleFetcher::journalOnlyRecord(const KillSwitchClearTarget& target, bool withScopeValue)
{
    Json payload = Json::object();
    payload["switch_id"] = toJson(target.switchId);
    payload["scope"] = toJson(target.scope);
    if (withScopeValue && target.scopeValue)
        payload["scope_value"] = toJson(*target.scopeValue);
    payload["engaged"] = true;
    Json record = Json::object();
    record["bundle_id"] = toJson(target.switchId);
    record["payload_kind"] = "kill_switch";
    record["sequence"] = target.sequence;
    // replayConfirmed skips records with this flag, so a record made here is kept in the journal
    // but not handed to loadMany.
    record["journal_only"] = true;
    record["payload"] = payload;
    return record;
}

// Id and sequence must both agree. If the journal holds a switch at sequence 7 and the target
// names the same switch at 8, the answer is false and the caller treats the target as not
// journalled.
bool BundleFetcher::journalHolds(const KillSwitchClearTarget& target) const
{
    return std::any_of(m_confirmed.cbegin(), m_confirmed.cend(), [&target](const Json& entry) {
        return BundleEnvelope::isEngagedKillSwitch(entry) && BundleEnvelope::bundleId(entry) == target.switchId
            && BundleEnvelope::sequence(entry) == target.sequence;
    });
}

bool BundleFetcher::journalHasEngagedKillSwitch() const
{
    return std::any_of(m_confirmed.cbegin(), m_confirmed.cend(), [](const Json& e) { return BundleEnvelope::isEngagedKillSwitch(e); });
}

// Scopes other than the four named here give undecided rather than noMatch, so a caller can tell
// an unknown scope from one that belongs to someone else. A known scope with its value or the
// local counterpart missing is noMatch.
BundleFetcher::ScopeMatch BundleFetcher::scopeMatches(const KillSwitchClearTarget& target) const
{
    const QString& scope = target.scope;
    const std::optional<QString>& value = target.scopeValue;
    if (scope == QLatin1String("global"))
        return ScopeMatch::match;
    if (scope == QLatin1String("airport"))
        return value && m_airportId && *value == *m_airportId ? ScopeMatch::match : ScopeMatch::noMatch;
    if (scope == QLatin1String("user")) {
        if (!value || !m_accountHash)
            return ScopeMatch::noMatch;
        // The value may be the account hash itself or an identifier that hashes to it; both forms
        // are accepted.
        return *value == *m_accountHash || authAccountHash(*value) == *m_accountHash ? ScopeMatch::match : ScopeMatch::noMatch;
    }
    if (scope == QLatin1String("node")) {
        const std::optional<QString>& node = m_n.runtime->nodeId();
        return value && node && *value == *node ? ScopeMatch::match : ScopeMatch::noMatch;
    }
    return ScopeMatch::undecided;
}

// Copies the switch the runtime currently reports into the journal, replacing any other engaged
// record so that one remains. Nothing is written when the same id and sequence are already there.
QCoro::Task<void> BundleFetcher::journalKernelPolicy()
{
    if (!m_scopeDigest)
        co_return;
    const std::optional<KillSwitchClearTarget> target = m_n.runtime->currentClearTarget();
    if (!target || journalHolds(*target))
        co_return;
    // Memory changes before the write, and a failed write is only logged, so the engaged record
    // still counts for this session. journalDurableOwner uses the opposite order.
    m_confirmed = withoutEngagedKillSwitches(m_confirmed);
    m_confirmed.append(journalOnlyRecord(*target, false));
    writeJournal(m_confirmed, QStringLiteral("[BundleFetcher] kernel policy journal write failed: "));
}

QCoro::Task<void> BundleFetcher::pruneKillSwitches()
{
    if (!m_scopeDigest)
        co_return;
    m_confirmed.erase(
        std::remove_if(m_confirmed.begin(), m_confirmed.end(), [](const Json& e) { return BundleEnvelope::kind(e) == kKillSwitchKind; }),
        m_confirmed.end());
    writeJournal(m_confirmed, QStringLiteral("[BundleFetcher] cleared journal write failed: "));
}

// Acts only on a target the journal holds at exactly this sequence; for another one neither the
// runtime nor the journal changes. The runtime is told first, then the kill-switch records go.
QCoro::Task<void> BundleFetcher::acknowledgeAndPrune(KillSwitchClearTarget target)
{
    if (!journalHolds(target))
        co_return;
    m_n.runtime->acknowledgeClear(target.switchId, target.sequence);
    auto pruning = pruneKillSwitches();
    co_await std::move(pruning);
}

// Makes the switch that still holds the core the journalled one, provided the service evaluated
// its scope. The file is written first: if that throws, m_confirmed and the runtime keep their
// previous state.
QCoro::Task<void> BundleFetcher::journalDurableOwner(KillSwitchClearTarget owner, QSet<QString> evaluatedScopes)
{
    if (!m_scopeDigest || !evaluatedScopes.contains(owner.scope))
        co_return;
    const qint64 g = m_generation;
    const Json record = journalOnlyRecord(owner, true);
    QList<Json> next = withoutEngagedKillSwitches(m_confirmed);
    next.append(record);
    try {
        m_n.journal->write(*m_scopeDigest, next);
    } catch (...) {
        appLog(QStringLiteral("[BundleFetcher] durable owner journal write failed: ") + describeException(std::current_exception()));
        co_return;
    }
    if (m_generation != g)
        co_return;
    m_confirmed = next;
    m_n.runtime->applyKillSwitchEnvelope(record);
}

// Returns true when there is nothing to clear or the clear went through, and false when the switch
// could not be cleared or the account scope or loop changed meanwhile. The core decides through
// its return code; the journal is pruned only after it agrees.
QCoro::Task<bool> BundleFetcher::applyRemoteClear(BundleFetchReply reply, qint64 g)
{
    const std::optional<KillSwitchState>& state = reply.killSwitchState;
    const std::optional<KillSwitchClearTarget> target = m_n.runtime->currentClearTarget();
    if (!state || state->engaged || !target)
        co_return true;
    // A disengaged state counts only for scopes the service evaluated. With a target scope of
    // "node" and evaluated scopes "global" and "user", the switch is left engaged and the cycle is
    // not reported as failed.
    if (!state->evaluatedScopes.contains(target->scope))
        co_return true;
    if (!m_n.probe->offlineRemoteClear() && !m_n.runtime->bundleRuntimeRunning()) {
        appLog(QStringLiteral("[BundleFetcher] remote clear requires a newer kernel"));
        m_n.runtime->markCoreUpdateRequired();
        co_return false;
    }
    auto key = m_n.runtime->installRecoverySessionKey();
    const bool keyed = co_await std::move(key);
    // The wait for the key can span a sign-out or a stop, so generation and loop are checked again
    // before the core is asked to clear anything.
    if (!keyed || m_generation != g || !m_running)
        co_return false;
    int rc = 0;
    try {
        rc = m_n.runtime->clearRemoteKillSwitch(target->switchId, target->sequence);
    } catch (...) {
        appLog(
            QStringLiteral("[BundleFetcher] authoritative remote kill-switch clear threw: ") + describeException(std::current_exception()));
        co_return false;
    }
    if (m_generation != g || !m_running) {
        appLog(QStringLiteral("[BundleFetcher] discarded kill-switch clear from superseded auth scope"));
        co_return false;
    }
    if (rc == 0) {
        appLog(QStringLiteral("[BundleFetcher] remote kill switch cleared by signed server state"));
        auto pruning = pruneKillSwitches();
        co_await std::move(pruning);
        co_return true;
    }
    // Code 2 is accepted only if the journal holds this id and sequence; the runtime then needs an
    // explicit acknowledgement, which code 0 does not.
    if (rc == 2) {
        appLog(QStringLiteral("[BundleFetcher] remote kill switch cleared by signed server state"));
        if (!journalHolds(*target))
            co_return false;
        auto acknowledging = acknowledgeAndPrune(*target);
        co_await std::move(acknowledging);
        co_return true;
    }
    if (rc == 1 && !m_n.runtime->bundleRuntimeRunning()) {
        const std::optional<KillSwitchClearTarget> owner = m_n.runtime->clearOwnerFromLastError();
        // An owner that does not apply to this client still holds the core's kill switch, so
        // the client stays engaged like the core: a refused clear never releases locally.
        if (owner && state->evaluatedScopes.contains(owner->scope) && scopeMatches(*owner) == ScopeMatch::match) {
            // Journalling the owner does not turn the refusal into success: control falls through
            // to the rejection log and false.
            auto owning = journalDurableOwner(*owner, state->evaluatedScopes);
            co_await std::move(owning);
        }
    }
    appLog(QStringLiteral("[BundleFetcher] authoritative remote kill-switch clear rejected: rc=") + QString::number(rc));
    co_return false;
}

// Offers the current journal entries to the core one at a time, then settles any doubt about a
// kill switch with a fetch cycle. True means the runtime is not engaged at the end, not that each
// entry loaded.
QCoro::Task<bool> BundleFetcher::replayConfirmed()
{
    BundleRuntime& runtime = *m_n.runtime;
    // Without a bound scope or a known list of payload kinds nothing can be replayed, so the
    // runtime's engagement alone decides.
    const std::optional<QStringList> supported = m_n.probe->supportedPayloadKinds();
    if (!m_scopeDigest || !supported)
        co_return !runtime.isEngaged();
    auto preparing = runtime.prepareForReplay();
    if (!co_await std::move(preparing)) {
        if (runtime.isEngaged())
            co_return false;
        // When preparation fails, an engaged record in the journal is enough to refuse the
        // connection even though the runtime does not report itself engaged.
        co_return !journalHasEngagedKillSwitch();
    }
    auto journalling = journalKernelPolicy();
    co_await std::move(journalling);
    const qint64 now = nowSeconds();
    // The loop runs over a copy because failed entries are erased from m_confirmed inside it.
    QList<Json> replay;
    for (const Json& entry : m_confirmed)
        if (BundleEnvelope::isCurrent(entry, now))
            replay.append(entry);
    for (const Json& entry : replay) {
        const std::optional<QString> kind = BundleEnvelope::kind(entry);
        const bool journalOnly = entry.is_object() && entry.contains("journal_only") && entry["journal_only"] == true;
        const bool engagedKill = BundleEnvelope::isEngagedKillSwitch(entry);
        // Skipped entries stay in the journal. An engaged switch needs no replay when the runtime
        // is already engaged.
        if (!kind || !supported->contains(*kind) || journalOnly || (engagedKill && runtime.isEngaged()))
            continue;
        bool ok = false;
        const std::optional<QString> id = BundleEnvelope::bundleId(entry);
        if (id && !id->isEmpty()) {
            try {
                auto loading = runtime.loadMany(compactJsonText(Json::array({ entry })));
                const qint64 staged = co_await std::move(loading);
                // A negative result from loadMany means nothing to activate; the entry counts as
                // replayed only when activate then returns 0.
                if (staged >= 0) {
                    auto activating = runtime.activate(*id);
                    ok = co_await std::move(activating) == 0;
                }
            } catch (...) {
                appLog(QStringLiteral("[BundleFetcher] confirmed replay failed: ") + describeException(std::current_exception()));
                ok = false;
            }
        }
        if (ok)
            continue;
        // A kill switch that fails to load is never dropped for it: the record stays and the flag
        // forces the cycle below.
        if (engagedKill) {
            m_killSwitchResyncPending = true;
            continue;
        }
        m_confirmed.erase(std::remove(m_confirmed.begin(), m_confirmed.end(), entry), m_confirmed.end());
        // The dropped entry is no longer held, so its kind's cursor and the overall one go back to
        // 0 instead of staying past it. Cursors of other kinds are untouched.
        m_sinceSequence[*kind] = 0;
        m_sinceSeq = 0;
        if (m_scopeDigest)
            writeJournal(m_confirmed, QStringLiteral("[BundleFetcher] confirmed replay prune failed: "));
    }
    if (m_killSwitchResyncPending || runtime.isEngaged()) {
        // applyRemoteClear gives up after its key wait when the loop is not running, so the loop
        // is started first; tick then supplies the cycle to wait for, joining one already in
        // flight.
        if (!m_running)
            start(false);
        const Future<void> cycleDone = tick();
        co_await cycleDone;
    }
    co_return !runtime.isEngaged();
}

QCoro::Task<bool> BundleFetcher::replayForConnect(QString nodeId, Duration limit)
{
    BundleRuntime& runtime = *m_n.runtime;
    try {
        // Set before the replay because scopeMatches compares "node" scopes with the runtime's
        // node id. A failure here is logged and the replay still runs.
        runtime.updateClientIdentity(std::nullopt, std::nullopt, std::nullopt, nodeId);
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] bundle identity recovery failed: ") + describeException(std::current_exception()));
    }
    runtime.setDisconnectHookSuppressed(true);
    bool replayed = false;
    try {
        const Future<bool> replay = withTimeout(toFuture(replayConfirmed()), limit, *m_n.clock);
        replayed = co_await replay;
    } catch (...) {
        // Not replayed: the core's own kill-switch state is what holds.
        appLog(QStringLiteral("[KilnCore] bundle recovery timed out or failed: ") + describeException(std::current_exception()));
        runtime.refreshStatus();
        replayed = false;
    }
    // Reached on both paths, since the catch above swallows everything; an early exit between the
    // two calls would leave the disconnect hook suppressed.
    runtime.setDisconnectHookSuppressed(false);
    co_return replayed && !runtime.isEngaged();
}

QCoro::Task<void> BundleFetcher::retainKillSwitchesOnLogout()
{
    if (!m_scopeDigest)
        co_return;
    const QString digest = *m_scopeDigest;
    QList<Json> retained;
    for (const Json& entry : m_confirmed)
        if (BundleEnvelope::isEngagedKillSwitch(entry))
            retained.append(entry);
    // Memory may hold no engaged switch while the file does, so the file is consulted before it is
    // overwritten or removed. If neither has one, the account's journal is deleted.
    if (retained.isEmpty()) {
        if (const std::optional<QList<Json>> file = m_n.journal->read(digest))
            for (const Json& entry : *file)
                if (BundleEnvelope::isEngagedKillSwitch(entry))
                    retained.append(entry);
    }
    if (!retained.isEmpty())
        m_n.journal->write(digest, retained);
    else
        m_n.journal->remove(digest);
}
