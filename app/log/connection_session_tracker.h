#pragma once

// The process's registry of connection sessions: the pending ones (begun, not connected) in
// the order they were begun, and at most one current session.
//
// Threads: main thread.

#include "app/log/connection_session.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

struct ConnectionSessionSnapshot {
    std::shared_ptr<ConnectionSession> current;
    std::vector<std::shared_ptr<ConnectionSession>> pending;

    // The current session first, then the pending ones.
    std::vector<std::shared_ptr<ConnectionSession>> sessions() const;
};

class ConnectionSessionTracker {
public:
    static ConnectionSessionTracker& instance();

    // The node's stable key and protocol; none while no node is known. of() takes them from
    // any node record that offers stableKey() and protocol(), so the log needs no node type.
    struct NodeFacts {
        QString stableKey;
        QString protocol;
        template <typename Node> static NodeFacts of(const Node& node) { return { node.stableKey(), node.protocol() }; }
    };

    // A requested id is taken only when the operational outbox would take it as a trace id
    // (a safe identifier of at most 96 characters) and no other session uses it.
    std::shared_ptr<ConnectionSession> begin(const QString& platform, const QString& routeMode, const QString& tunnelMode,
        const std::optional<QString>& requestedId = {}, const std::optional<NodeFacts>& node = {});
    bool attachNode(const std::shared_ptr<ConnectionSession>& session, const NodeFacts& node);
    bool discard(const std::shared_ptr<ConnectionSession>& session);
    // Makes a pending session current; answers the previous current session.
    std::shared_ptr<ConnectionSession> promote(const std::shared_ptr<ConnectionSession>& session);
    std::shared_ptr<ConnectionSession> takeCurrent();
    ConnectionSessionSnapshot drain();

    // The newest pending session's, else the current session's.
    std::optional<QString> currentId() const;
    std::optional<quint64> nextEventSequence();

    bool hasSessions() const { return m_current || !m_pending.empty(); }
    const std::shared_ptr<ConnectionSession>& current() const { return m_current; }

    // Trimmed, lower-cased; "unknown" unless 1 to limit safe characters.
    static QString normalize(const QString& value, int limit);

private:
    std::shared_ptr<ConnectionSession> newest() const;
    bool idInUse(const QString& id) const;

    std::vector<std::shared_ptr<ConnectionSession>> m_pending;
    std::shared_ptr<ConnectionSession> m_current;
};
