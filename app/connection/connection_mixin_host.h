#pragma once

// The shell side the connection flow works on: the connection state the home page shows, the
// presentation steps, the statistics ticker, the connection history, the account checks, the
// TUN preflight and the user texts. The root shell's connection presenter implements it; the
// flow itself stays free of screens and of the localized tables.
//
// Threads: main thread. Every step changes the shell only while it is shown, unless it says
// otherwise.

#include "app/connection/connection_presentation_types.h"
#include "app/core/route_mode.h"
#include "app/nodes/server_node.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <QList>
#include <QString>

#include <optional>

enum class ShellToastKind { success, info, warning, error };

// The shell's localized texts by their role.
enum class ShellText {
    connecting,
    connected,
    disconnect,
    disconnected,
    noServers,
    failSubscriptionExpired,
    failTrafficExhausted,
    // The shell's own operations.
    genericFailure,
    refreshSucceeded,
    latencyTestLabel,
    latencyTestFailed,
    latencyTesting,
    smartConnect,
    // The connection flow's own notices.
    killSwitchPaused,
    tunUnsupportedOnArm64,
    installingNetworkDriver,
    switchSuperseded,
    switchPreflightFailed,
    // The desktop notification of a tunnel that dropped while the window was hidden.
    connectionLostTitle,
    connectionLostBody,
};

// What a connect or node switch left behind, as the shell presents it.
struct ConnectResultView {
    ServerNode requested;
    // The shell is connected (to the requested node, or to the previous one when retained).
    bool connected = false;
    // The requested node is the one in use.
    bool targetReached = false;
    // A node switch failed and the previous node stays connected.
    bool retained = false;
    bool cleanupPending = false;
    RouteMode appliedRouteMode = RouteMode::rule;
    // The node the shell shows as in use.
    ServerNode shown;
    // The failure text with its trace line (or the message shown when retained).
    QString message;
};

class ConnectionMixinHost {
public:
    virtual ~ConnectionMixinHost() = default;

    virtual bool isShown() const = 0;
    // The fixed Chinese and English pairs and the trace-id label follow this.
    virtual bool isChinese() const = 0;

    // --- state ---------------------------------------------------------------------------
    virtual ShellStatus status() const = 0;
    virtual QString statusText() const = 0;
    virtual bool busy() const = 0;
    // Rebuilds when shown; otherwise only the flag changes.
    virtual void setBusy(bool busy) = 0;
    virtual int connectAttempt() const = 0;
    // Advances the attempt counter and answers the new attempt.
    virtual int beginConnectAttempt() = 0;
    virtual std::optional<int> pendingActionId() const = 0;
    virtual void setPendingAction(int attempt) = 0;
    virtual void clearPendingAction(int attempt) = 0;
    // Clears the attempt's pending action, then presents a pending cleanup or clears busy.
    virtual void finishPendingAction(int attempt) = 0;
    // connectedSince none and the session's totals zero (a failed attempt).
    virtual void clearConnectionFigures() = 0;
    // The session's totals zero (the start of an attempt).
    virtual void resetTrafficTotals() = 0;
    virtual void noteTransition() = 0;

    // --- nodes and route -------------------------------------------------------------------
    virtual std::optional<ServerNode> selectedNode() const = 0;
    virtual void setSelectedNode(const ServerNode& node) = 0;
    virtual void setNodes(const QList<ServerNode>& nodes) = 0;
    virtual RouteMode routeMode() const = 0;

    // --- presentation steps ------------------------------------------------------------------
    virtual void presentConnectStarted() = 0;
    virtual void presentConnectToNode(const ServerNode& node) = 0;
    virtual void presentDisconnectStarted() = 0;
    // `error` with text: a refusal, a failed connect, no nodes, the screen's time-out.
    virtual void presentError(const QString& text) = 0;
    // busy cleared and `error` with text.
    virtual void presentDisconnectFailed(const QString& text) = 0;
    // `disconnected` with the kill switch's text.
    virtual void presentKillSwitchRefusal(const QString& text) = 0;
    // Only the status line changes.
    virtual void presentStatusLine(const QString& text) = 0;
    virtual void presentConnectResult(const ConnectResultView& result) = 0;
    virtual void updateTransitionPresentation(bool cleanupPending) = 0;
    // Single-flight.
    virtual Future<void> completeDisconnect() = 0;
    virtual void startStatsTicker() = 0;
    virtual void stopStatsTicker() = 0;
    virtual Future<void> recordConnectionHistory() = 0;

    // --- checks ------------------------------------------------------------------------------
    virtual bool isSubscriptionExpired() const = 0;
    virtual bool isTrafficExhausted() const = 0;
    virtual WindowsTunPreflightStatus tunPreflightIfTunMode() const = 0;
    // 30 s in TUN mode, else 15 s.
    virtual Duration connectWaitBudget() const = 0;

    // --- texts -------------------------------------------------------------------------------
    virtual QString text(ShellText role) const = 0;
    // The kind's explanation and its diagnostic code.
    virtual QString connectionFailureText(const QString& errorText) const = 0;
    // Records the error for support and answers its trace identifier.
    virtual QString presentUserVisibleError(const QString& errorText, const QString& scenario) = 0;
    virtual void showToast(ShellToastKind kind, const QString& text) = 0;
};
