/*
 * Sessions are shared pointers that move through the registry: begin() puts one at the end of the
 * pending list, promote() moves it into the current slot, and discard(), takeCurrent() or drain()
 * take it out. Being in the pending list is the state check, so attachNode(), discard() and
 * promote() refuse a session that has already left it.
 */
#include "app/log/connection_session_tracker.h"

#include "app/log/telemetry_event.h"
#include "app/log/trace_ids.h"
#include "app/runtime/clock.h"

#include <algorithm>

std::vector<std::shared_ptr<ConnectionSession>> ConnectionSessionSnapshot::sessions() const
{
    std::vector<std::shared_ptr<ConnectionSession>> all;
    if (current)
        all.push_back(current);
    all.insert(all.end(), pending.begin(), pending.end());
    return all;
}

ConnectionSessionTracker& ConnectionSessionTracker::instance()
{
    static ConnectionSessionTracker* tracker = new ConnectionSessionTracker; // lives until exit
    return *tracker;
}

QString ConnectionSessionTracker::normalize(const QString& value, int limit)
{
    // The limit counts what is left after trimming, so surrounding blanks do not make a value too
    // long.
    const QString v = value.trimmed().toLower();
    if (v.isEmpty() || v.size() > limit || !std::all_of(v.begin(), v.end(), isSafeIdChar))
        return QStringLiteral("unknown");
    return v;
}

// Looks only at registered sessions; an id becomes free again once its session has left.
bool ConnectionSessionTracker::idInUse(const QString& id) const
{
    if (m_current && m_current->id == id)
        return true;
    return std::any_of(m_pending.begin(), m_pending.end(), [&](const auto& s) { return s->id == id; });
}

std::shared_ptr<ConnectionSession> ConnectionSessionTracker::begin(const QString& platform, const QString& routeMode,
    const QString& tunnelMode, const std::optional<QString>& requestedId, const std::optional<NodeFacts>& node)
{
    auto session = std::make_shared<ConnectionSession>();
    // The id becomes the trace id of every event of the session, which the outbox takes only
    // as a safe identifier: an id it would refuse is replaced here.
    if (requestedId && isSafeId(*requestedId) && !idInUse(*requestedId))
        session->id = *requestedId;
    else
        session->id = labelledTraceId(QStringLiteral("connection-session"));
    // Without a node both fields keep their "pending" default until attachNode() fills them. The
    // stable key is stored as given; only the protocol is normalized.
    if (node) {
        session->nodeRef = node->stableKey;
        session->protocol = normalize(node->protocol, 32);
    }
    session->routeMode = normalize(routeMode, 16);
    session->tunnelMode = normalize(tunnelMode, 32);
    session->platform = normalize(platform, 32);
    session->startedAt = Clock::instance().wallNow().toUTC();
    m_pending.push_back(session);
    return session;
}

bool ConnectionSessionTracker::attachNode(const std::shared_ptr<ConnectionSession>& session, const NodeFacts& node)
{
    if (std::find(m_pending.begin(), m_pending.end(), session) == m_pending.end())
        return false;
    session->nodeRef = node.stableKey;
    session->protocol = normalize(node.protocol, 32);
    return true;
}

bool ConnectionSessionTracker::discard(const std::shared_ptr<ConnectionSession>& session)
{
    const auto it = std::find(m_pending.begin(), m_pending.end(), session);
    if (it == m_pending.end())
        return false;
    m_pending.erase(it);
    return true;
}

std::shared_ptr<ConnectionSession> ConnectionSessionTracker::promote(const std::shared_ptr<ConnectionSession>& session)
{
    // The removal doubles as the check, so promoting the same session twice leaves the current one
    // and its connection time alone. Null therefore has two meanings: the session was refused, or
    // there was no current session before it.
    if (!discard(session))
        return nullptr;
    session->connectedAt = Clock::instance().wallNow().toUTC();
    return std::exchange(m_current, session);
}

std::shared_ptr<ConnectionSession> ConnectionSessionTracker::takeCurrent()
{
    return std::exchange(m_current, nullptr);
}

ConnectionSessionSnapshot ConnectionSessionTracker::drain()
{
    ConnectionSessionSnapshot snapshot { std::exchange(m_current, nullptr), std::exchange(m_pending, {}) };
    return snapshot;
}

std::shared_ptr<ConnectionSession> ConnectionSessionTracker::newest() const
{
    // With A current and B, then C pending, the answer is C; once C is promoted it is B, not C,
    // because a pending session goes before the current one.
    return m_pending.empty() ? m_current : m_pending.back();
}

std::optional<QString> ConnectionSessionTracker::currentId() const
{
    const auto s = newest();
    return s ? std::optional<QString>(s->id) : std::nullopt;
}

std::optional<quint64> ConnectionSessionTracker::nextEventSequence()
{
    // Each call uses up a number of the session that currentId() names at that moment, so an
    // event's id and number belong together only if no session is begun, promoted or removed
    // between the two calls.
    const auto s = newest();
    return s ? std::optional<quint64>(s->nextEventSequence()) : std::nullopt;
}
