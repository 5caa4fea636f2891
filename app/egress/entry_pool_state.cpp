#include "app/egress/entry_pool_state.h"

#include <algorithm>

namespace {

constexpr qint64 kRecentFailureWindowMs = 600000;

} // namespace

const EntryFailureTracker* EntryPoolState::tracker(const QString& poolKey) const
{
    const auto it = trackers.constFind(poolKey);
    return it == trackers.constEnd() ? nullptr : &it.value();
}

void EntryPoolState::clear()
{
    members.clear();
    trackers.clear();
    pinned.clear();
    m_policy = EntryFailbackPolicy();
}

void EntryPoolState::apply(const QHash<QString, QList<EntryCandidate>>& newMembers, const EntryFailbackPolicy& policy)
{
    m_policy = policy;
    for (auto it = trackers.begin(); it != trackers.end();) {
        if (!newMembers.contains(it.key())) {
            it = trackers.erase(it);
            continue;
        }
        EntryFailureTracker& t = it.value();
        QSet<QString> newAll;
        QSet<QString> newUsable;
        for (const EntryCandidate& c : newMembers.value(it.key())) {
            newAll.insert(c.key());
            if (!c.probeOnly)
                newUsable.insert(c.key());
        }
        QSet<QString> oldAll;
        for (const EntryCandidate& c : members.value(it.key()))
            oldAll.insert(c.key());
        // A new usable member makes an exhausted key selectable again.
        for (const QString& key : newUsable)
            if (!oldAll.contains(key))
                t.detached = false;
        for (auto f = t.failed.begin(); f != t.failed.end();)
            f = newAll.contains(*f) ? std::next(f) : t.failed.erase(f);
        for (auto f = t.failedAt.begin(); f != t.failedAt.end();)
            f = newAll.contains(f.key()) ? std::next(f) : t.failedAt.erase(f);
        for (auto s = t.successes.begin(); s != t.successes.end();)
            s = newAll.contains(s.key()) ? std::next(s) : t.successes.erase(s);
        if (t.current && !newAll.contains(*t.current)) {
            t.current.reset();
            t.switchedAt.reset();
        }
        ++it;
    }
    for (auto p = pinned.begin(); p != pinned.end();)
        p = newMembers.contains(*p) ? std::next(p) : pinned.erase(p);
    members = newMembers;
}

void EntryPoolState::removeKey(const QString& poolKey)
{
    members.remove(poolKey);
    trackers.remove(poolKey);
    pinned.remove(poolKey);
}

void EntryPoolState::installLane(const QString& poolKey, const QList<EntryCandidate>& laneMembers, const EntryFailureTracker& tracker)
{
    removeKey(poolKey);
    members.insert(poolKey, laneMembers);
    trackers.insert(poolKey, tracker);
    pinned.insert(poolKey);
}

void EntryPoolState::resetAll(qint64 now)
{
    for (EntryFailureTracker& t : trackers) {
        t.backoffStep = 0;
        t.nextFailbackAt = now;
    }
}

qint64 EntryPoolState::backoffMs(int step) const
{
    const QList<qint64>& steps = m_policy.backoffMs;
    if (steps.isEmpty())
        return 0;
    const int index = std::clamp(step, 0, static_cast<int>(steps.size()) - 1);
    return steps.at(index);
}

void EntryPoolState::restartBackoff(EntryFailureTracker& t, qint64 now) const
{
    t.backoffStep = 0;
    t.nextFailbackAt = now + backoffMs(0);
}

const EntryCandidate* EntryPoolState::memberWithKey(const QList<EntryCandidate>& list, const std::optional<QString>& key)
{
    if (!key)
        return nullptr;
    for (const EntryCandidate& c : list)
        if (c.key() == *key)
            return &c;
    return nullptr;
}

std::optional<EntryCandidate> EntryPoolState::firstUsable(const QList<EntryCandidate>& list, const EntryFailureTracker& t)
{
    for (const EntryCandidate& c : list)
        if (!c.probeOnly && !t.failed.contains(c.key()))
            return c;
    return std::nullopt;
}

bool EntryPoolState::stale(const EntryFailureTracker& t, const QList<EntryCandidate>& list, bool pinnedKey)
{
    return pinnedKey && t.detached && !memberWithKey(list, t.current);
}

bool EntryPoolState::isStale(const QString& poolKey) const
{
    const EntryFailureTracker* t = tracker(poolKey);
    const EntryFailureTracker none;
    return stale(t ? *t : none, members.value(poolKey), pinned.contains(poolKey));
}

std::optional<EntryCandidate> EntryPoolState::currentFor(const QString& poolKey)
{
    const QList<EntryCandidate> list = members.value(poolKey);
    if (list.isEmpty())
        return std::nullopt;
    EntryFailureTracker& t = trackers[poolKey];
    if (stale(t, list, pinned.contains(poolKey)))
        return std::nullopt;
    if (const EntryCandidate* c = memberWithKey(list, t.current); c && !c->probeOnly && !t.failed.contains(c->key()))
        return *c;
    const std::optional<EntryCandidate> first = firstUsable(list, t);
    t.current = first ? std::optional<QString>(first->key()) : std::nullopt;
    t.detached = false;
    return first;
}

std::optional<EntryCandidate> EntryPoolState::peekCurrent(const QString& poolKey) const
{
    const QList<EntryCandidate> list = members.value(poolKey);
    if (list.isEmpty())
        return std::nullopt;
    const EntryFailureTracker* found = tracker(poolKey);
    const EntryFailureTracker fresh;
    const EntryFailureTracker& t = found ? *found : fresh;
    if (stale(t, list, pinned.contains(poolKey)))
        return std::nullopt;
    if (const EntryCandidate* c = memberWithKey(list, t.current); c && !c->probeOnly && !t.failed.contains(c->key()))
        return *c;
    return firstUsable(list, t);
}

void EntryPoolState::markFailed(const QString& poolKey, const EntryCandidate& candidate, qint64 now)
{
    if (!members.contains(poolKey))
        return;
    const QList<EntryCandidate> list = members.value(poolKey);
    EntryFailureTracker& t = trackers[poolKey];
    bool wasCurrent = false;
    if (!stale(t, list, pinned.contains(poolKey))) {
        if (!t.current) {
            const auto first = firstUsable(list, t);
            if (first)
                t.current = first->key();
        }
        wasCurrent = t.current == candidate.key();
    }
    const QString key = candidate.key();
    t.failed.insert(key);
    t.failedAt.insert(key, now);
    t.successes.remove(key);
    if (wasCurrent) {
        const auto next = firstUsable(list, t);
        t.current = next ? std::optional<QString>(next->key()) : std::nullopt;
        t.detached = !next.has_value();
        t.switchedAt = now;
        t.successes.clear();
        restartBackoff(t, now);
    }
}

std::optional<EntryCandidate> EntryPoolState::recordProbeSuccess(
    const QString& poolKey, const EntryCandidate& candidate, qint64 now, bool evaluate, const QSet<QString>& excluded)
{
    if (!members.contains(poolKey))
        return std::nullopt;
    const QList<EntryCandidate> list = members.value(poolKey);
    EntryFailureTracker& t = trackers[poolKey];
    const QString key = candidate.key();
    t.failed.remove(key);
    t.failedAt.remove(key);
    if (stale(t, list, pinned.contains(poolKey))) {
        t.successes[key] += 1;
    } else {
        if (!t.current) {
            const auto first = firstUsable(list, t);
            if (first)
                t.current = first->key();
        }
        if (t.current == key) {
            // The member in use answering earns nothing.
            t.successes.remove(key);
            return std::nullopt;
        }
        t.successes[key] += 1;
    }
    return evaluate ? maybeFailback(poolKey, now, excluded) : std::nullopt;
}

std::optional<EntryCandidate> EntryPoolState::maybeFailback(const QString& poolKey, qint64 now, const QSet<QString>& excluded)
{
    const auto found = trackers.find(poolKey);
    if (!members.contains(poolKey) || found == trackers.end())
        return std::nullopt;
    const QList<EntryCandidate> list = members.value(poolKey);
    EntryFailureTracker& t = found.value();
    const EntryCandidate* cur = memberWithKey(list, t.current);
    if (!cur && !stale(t, list, pinned.contains(poolKey)))
        return std::nullopt;
    if (t.switchedAt && now - *t.switchedAt < m_policy.dwellMs)
        return std::nullopt;
    for (const EntryCandidate& c : list) {
        if (cur && c.priority <= cur->priority)
            return std::nullopt;
        if (c.probeOnly || excluded.contains(c.key()) || t.failed.contains(c.key()))
            continue;
        if (t.successes.value(c.key()) >= m_policy.failbackSuccesses) {
            t.current = c.key();
            t.detached = false;
            t.switchedAt = now;
            t.successes.clear();
            restartBackoff(t, now);
            return c;
        }
    }
    return std::nullopt;
}

bool EntryPoolState::failbackDue(const QString& poolKey, qint64 now)
{
    if (failbackCandidates(poolKey).isEmpty())
        return false;
    const auto found = trackers.find(poolKey);
    if (found == trackers.end())
        return false;
    EntryFailureTracker& t = found.value();
    if (t.nextFailbackAt)
        return now >= *t.nextFailbackAt;
    restartBackoff(t, now);
    return false;
}

QList<EntryCandidate> EntryPoolState::failbackCandidates(const QString& poolKey)
{
    if (!members.contains(poolKey))
        return {};
    currentFor(poolKey);
    const QList<EntryCandidate> list = members.value(poolKey);
    const auto found = trackers.constFind(poolKey);
    if (found != trackers.constEnd() && found->current) {
        if (const EntryCandidate* cur = memberWithKey(list, found->current)) {
            QList<EntryCandidate> preferred;
            for (const EntryCandidate& c : list)
                if (c.priority > cur->priority)
                    preferred.append(c);
            return preferred;
        }
        if (!stale(*found, list, pinned.contains(poolKey)))
            return {};
    }
    return list;
}

void EntryPoolState::advanceBackoff(const QString& poolKey, qint64 now)
{
    const auto found = trackers.find(poolKey);
    if (found == trackers.end())
        return;
    found->backoffStep += 1;
    found->nextFailbackAt = now + backoffMs(found->backoffStep);
}

QSet<QString> EntryPoolState::recentFailures(const QString& poolKey, qint64 now) const
{
    QSet<QString> recent;
    const EntryFailureTracker* t = tracker(poolKey);
    if (!t)
        return recent;
    for (const QString& key : t->failed) {
        const auto at = t->failedAt.constFind(key);
        if (at != t->failedAt.constEnd() && *at >= now - kRecentFailureWindowMs && *at <= now)
            recent.insert(key);
    }
    return recent;
}

void EntryPoolState::restoreEntry(const QString& poolKey, const EntryCandidate& candidate, bool force)
{
    if (!members.contains(poolKey))
        return;
    const bool member = memberWithKey(members.value(poolKey), candidate.key()) != nullptr;
    if (!member && !(force && pinned.contains(poolKey)))
        return;
    EntryFailureTracker& t = trackers[poolKey];
    const QString key = candidate.key();
    t.failed.remove(key);
    t.failedAt.remove(key);
    t.successes.remove(key);
    t.current = key;
    t.detached = !member;
}

bool EntryPoolState::isFailedOver(const QString& poolKey)
{
    if (!members.contains(poolKey))
        return false;
    currentFor(poolKey);
    const EntryFailureTracker* t = tracker(poolKey);
    if (!t || !t->current)
        return false;
    for (const EntryCandidate& c : members.value(poolKey))
        if (!c.probeOnly)
            return c.key() != *t->current;
    return false;
}
