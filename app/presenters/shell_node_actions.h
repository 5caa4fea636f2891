#pragma once

// The shell's operations on its node list: the latency test of the whole list, smart connect
// (the fastest node, testing first when the last test is older than 90 s), choosing a node
// (which connects to it), the favourite toggle, and, once per shell, restoring the connect
// request stored before an elevated restart for TUN mode. This build never restarts itself
// elevated, so a stored request can only come from an earlier run; the restore reads,
// checks and deletes it all the same.
//
// Threads: main thread. changed() is emitted when the shell should redraw,
// nodeListRevisionChanged() when the node lists should redraw with new latencies.

#include "app/core/route_mode.h"
#include "app/nodes/latency/latency_test.h"
#include "app/nodes/server_node.h"
#include "app/presenters/shell_texts.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/storage/settings_types.h"

#include <qcoro/qcorotask.h>

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class ConnectionMixin;
class ShellConnectionPresenter;
class ShellNodeList;

class ShellNodeActions : public QObject {
    Q_OBJECT
public:
    struct Neighbours {
        Clock* clock = nullptr; // default: the process clock
        // LatencyTest.runBatch and pickFastestNode.
        std::function<Future<void>(std::shared_ptr<QList<ServerNode>>, LatencyTest::ResultCallback)> runBatch;
        std::function<std::optional<ServerNode>(const QList<ServerNode>&)> pickFastest;
        // The displayed latency of a node in ms, none when unknown.
        std::function<std::optional<qint64>(const ServerNode&)> displayLatency;
        // The tunnel's current node.
        std::function<std::optional<ServerNode>()> tunnelNode;
        std::function<bool()> tunnelConnected;
        std::function<Future<bool>(const QString& name)> setLastUsedNode;
        std::function<Future<bool>(const QString& name)> toggleFavoriteNode;
        // KilnCoreService.takePendingTunReconnect with the ticket check.
        std::function<Future<std::optional<Json>>(std::function<bool()> stillWanted)> takePendingTunReconnect;
        std::function<TunnelMode()> tunnelMode;
        std::function<Future<bool>(TunnelMode)> setTunnelMode;
        // The route mode controller: take and store a mode, or reload the stored one (none).
        std::function<void(std::optional<RouteMode>)> restoreRouteMode;

        // The process's latency test, tunnel, settings and core service; the route mode
        // controller comes from the shell.
        static Neighbours forProcess();
    };

    ShellNodeActions(ShellNodeList& nodes, ShellConnectionPresenter& presenter, ConnectionMixin& mixin, ShellTexts texts,
        Neighbours neighbours, QObject* parent = nullptr);
    ~ShellNodeActions() override;

    void setShown(bool shown) { m_shown = shown; }

    bool latencyTestRunning() const { return m_latencyTestRunning; }
    const std::optional<Duration>& lastLatencyTest() const { return m_lastLatencyTest; }
    int nodeListRevision() const { return m_nodeListRevision; }
    bool pendingTunReconnectHandled() const { return m_pendingTunReconnectHandled; }
    // The node a switch of the running tunnel is moving to, until the switch ends; the node
    // card shows it meanwhile instead of the node being left.
    const std::optional<ServerNode>& switchingTo() const { return m_switchingTo; }

    Future<void> testLatency();
    Future<void> smartConnect();
    // Connects to node (switching when connected to another); whether the shell ended
    // connected to it.
    Future<bool> selectNode(ServerNode node);
    Future<void> toggleFavorite(const QString& name);
    // ticketHolds: the entitlement watch ticket still allows this session and tenant.
    Future<bool> restorePendingTunReconnect(std::function<bool()> ticketHolds);

signals:
    void changed();
    void nodeListRevisionChanged(int revision);

private:
    QCoro::Task<void> testLatencyTask();
    QCoro::Task<void> smartConnectTask();
    QCoro::Task<bool> selectNodeTask(ServerNode node);
    QCoro::Task<bool> restoreTask(std::function<bool()> ticketHolds);
    QCoro::Task<void> runBatchWithProgress(std::shared_ptr<QList<ServerNode>> nodes);
    std::optional<ServerNode> nodeInUse() const;
    void advanceRevision();
    void setLatencyTestRunning(bool running);
    void warnNoNodes();
    Clock& clock() const { return *m_n.clock; }

    ShellNodeList& m_nodes;
    ShellConnectionPresenter& m_presenter;
    ConnectionMixin& m_mixin;
    ShellTexts m_texts;
    Neighbours m_n;
    bool m_shown = true;

    bool m_latencyTestRunning = false;
    std::optional<Duration> m_lastLatencyTest;
    std::optional<Duration> m_lastProgressPublish;
    int m_nodeListRevision = 0;
    bool m_pendingTunReconnectHandled = false;
    std::optional<ServerNode> m_switchingTo;
};
