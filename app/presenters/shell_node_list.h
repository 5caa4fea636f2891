#pragma once

// The root shell's node list and the node a connect uses. The node service decides what a
// load gets (its caches, their lifetime, the fetch); this list keeps what the screen shows:
// one load at a time, forced (caches cleared, fetched again) or fast (the service's fast load,
// refreshed in the background when it says the list expired); a second load returns at once,
// or, when forced, waits for the first and loads again. The selected node follows its
// equivalent in each newer list. Results that arrive for another tenant or session are
// dropped. An expired or used-up subscription tears the tunnel down, empties the list and
// shows the plan text.
//
// Threads: main thread. changed() is emitted synchronously whenever the shell should redraw.

#include "app/connection/connection_lifecycle.h"
#include "app/nodes/node_subscription_service.h"
#include "app/nodes/server_node.h"
#include "app/presenters/shell_texts.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class SubscriptionAccessException;

struct NodeLoadResult {
    int sequence = 0;
    bool hasNodes = false;
    // The load failed, or its data was dropped because the tenant or session changed.
    bool failed = false;
};

struct SessionTeardownResult {
    std::exception_ptr error;
    bool stillConnected = false;
};

class ShellNodeList : public QObject {
    Q_OBJECT
public:
    struct Neighbours {
        Clock* clock = nullptr; // default: the process clock
        // NodeSubscriptionService.fetchNodes.
        std::function<Future<QList<ServerNode>>(bool forceRefresh)> fetchNodes;
        // NodeSubscriptionService.clearCache, keeping the recorded subscription version.
        std::function<Future<void>()> clearCache;
        // NodeSubscriptionService.fastLoad.
        std::function<Future<FastLoadResult>()> fastLoad;
        // The session cache's generation and the current tenant identifier.
        std::function<qint64()> sessionGeneration;
        std::function<QString()> tenantId;
        std::function<std::optional<QString>()> lastUsedNodeName;
        // Marks the shell's coalesced account refresh as requested (starts nothing).
        std::function<void()> requestCoalescedRefresh;
        // isAuthInvalidError of the error's code, and the shell's logout input.
        std::function<bool(const std::exception_ptr&)> isAuthInvalid;
        std::function<void()> onLogout;
        // Tunnel.disconnect and Tunnel.isConnected, for the revoked-access teardown.
        std::function<Future<bool>()> disconnect;
        std::function<bool()> isConnected;
        ConnectionLifecycle* lifecycle = nullptr; // default: the process's
        // The shell's error presentation on revoked access (status error with the text).
        std::function<void(const QString& text)> presentRevoked;

        // The process's node service, session cache, settings, tunnel and lifecycle; the
        // coalesced refresh, logout and presentation come from the shell.
        static Neighbours forProcess();
    };

    ShellNodeList(ShellTexts texts, Neighbours neighbours, QObject* parent = nullptr);
    ~ShellNodeList() override;

    void setShown(bool shown) { m_shown = shown; }
    bool isShown() const { return m_shown; }

    const std::optional<QList<ServerNode>>& nodes() const { return m_nodes; }
    const std::optional<ServerNode>& currentNode() const { return m_currentNode; }
    bool nodesLoading() const { return m_nodesLoading; }
    bool nodeLoadFailed() const { return m_nodeLoadFailed; }
    const std::optional<QString>& nodeLoadError() const { return m_nodeLoadError; }
    const std::optional<QString>& nodeLoadTraceId() const { return m_nodeLoadTraceId; }
    int nodeLoadSequence() const { return m_nodeLoadSequence; }
    bool backgroundRefreshRunning() const { return m_backgroundRefreshRunning; }

    // A connect or a node choice sets these directly (rebuilds when shown).
    void setCurrentNode(const std::optional<ServerNode>& node);
    void setNodes(const QList<ServerNode>& nodes);

    // tenantId: the current tenant when none. chained: the caller has begun the load itself
    // (beginChainedLoad) and the load ends it.
    Future<NodeLoadResult> loadNodes(bool force = false, std::optional<QString> tenantId = std::nullopt, bool chained = false);
    // The refresh action's start: marks a load as running before its other steps.
    void beginChainedLoad();
    // The load in flight, when one runs.
    std::optional<Future<void>> nodeLoadDone() const;
    Future<void> backgroundNodeRefresh();
    bool handleNodeLoadError(const std::exception_ptr& error, const QString& scenario);
    Future<void> revokedAccessTeardown(const SubscriptionAccessException& error);
    // Opens a connection teardown around disconnect (12 s) and isConnected (12 s), then runs
    // cleanup and ends the teardown, also when cleanup fails.
    Future<SessionTeardownResult> runRevokedAccessTeardown(
        std::function<Future<void>()> cleanup, std::function<Future<bool>()> disconnect, std::function<bool()> isConnected);

signals:
    void changed();

private:
    QCoro::Task<NodeLoadResult> loadTask(bool force, QString tenant, bool chained, int sequence, qint64 generation);
    QCoro::Task<NodeLoadResult> loadSteps(bool force, QString tenant, int sequence, qint64 generation);
    QCoro::Task<NodeLoadResult> afterRunningLoad(QString tenant, int sequence, qint64 generation);
    QCoro::Task<void> backgroundTask();
    QCoro::Task<void> revokedTask(SubscriptionAccessException error);
    QCoro::Task<SessionTeardownResult> teardownTask(
        std::function<Future<void>()> cleanup, std::function<Future<bool>()> disconnect, std::function<bool()> isConnected);
    void applyList(const QList<ServerNode>& fresh);
    void finishLoad();
    void setLoading(bool loading);
    void rebuild();
    bool scopeUnchanged(qint64 generation, const QString& tenant) const;
    ConnectionLifecycle& lifecycle() const;
    Clock& clock() const { return *m_n.clock; }

    ShellTexts m_texts;
    Neighbours m_n;
    bool m_shown = true;

    std::optional<QList<ServerNode>> m_nodes;
    std::optional<ServerNode> m_currentNode;
    bool m_nodesLoading = false;
    bool m_nodeLoadFailed = false;
    std::optional<QString> m_nodeLoadError;
    std::optional<QString> m_nodeLoadTraceId;
    int m_nodeLoadSequence = 0;
    std::shared_ptr<int> m_forcedRefreshToken = std::make_shared<int>(0);
    std::optional<Completer<void>> m_nodeLoadDone;
    bool m_backgroundRefreshRunning = false;
};
