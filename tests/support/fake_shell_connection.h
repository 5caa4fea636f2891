#pragma once

// The shell's connection objects over scripted neighbours: a tunnel whose connects and
// disconnects answer when the test says so, texts that name their role, and records of the
// toasts, presented errors and session outcomes. Virtual time throughout.

#include "app/connection/connection_mixin.h"
#include "app/log/connection_session_tracker.h"
#include "app/nodes/server_node.h"
#include "app/presenters/shell_connection_presenter.h"
#include "app/presenters/shell_node_list.h"
#include "app/runtime/virtual_clock.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

inline ServerNode shellTestNode(
    const QString& name, const QString& server = QStringLiteral("127.0.0.1"), qint64 port = 8388, Json options = Json::object())
{
    if (!options.contains("password"))
        options["password"] = "pw-" + name.toStdString();
    ServerNodeExtras extras;
    extras.security = QStringLiteral("aes-256-gcm");
    return ServerNode(server, name, port, QStringLiteral("shadowsocks"), std::move(options), extras);
}

struct ScriptedTunnel {
    bool connected = false;
    bool cleanupPending = false;
    std::optional<QString> lastError;
    std::optional<ServerNode> lastConnectedNode;
    RouteMode applied = RouteMode::rule;
    TunnelMode tunnelMode = TunnelMode::systemProxy;
    bool killSwitch = false;
    bool mayOutlast = false;
    // Connects answer this at once unless hold is set; then the test completes `pending`.
    NodeSwitchResult result { true, false, std::nullopt, false, false };
    bool hold = false;
    std::optional<Completer<NodeSwitchResult>> pending;
    QList<ServerNode> connectedNodes;
    std::optional<bool> cleanupSettles; // none: the wait never ends
    int cleanupWaits = 0;
    bool disconnectConfirmed = true;
    bool disconnectLeavesCleanup = false;
    // Disconnects answer at once unless holdDisconnect is set; then the test completes
    // `pendingDisconnect` (a cleanup is pending meanwhile, as while the core stops).
    bool holdDisconnect = false;
    std::optional<Completer<bool>> pendingDisconnect;
    int disconnects = 0;
    QList<ServerNode> fetched;
    int fetches = 0;
    QList<bool> tunnelActive;

    ConnectionMixin::Neighbours neighbours(VirtualClock& clock, ConnectionSessionTracker& sessions, QStringList& sessionLog)
    {
        ConnectionMixin::Neighbours n;
        n.clock = &clock;
        n.connectNode = [this](ServerNode node, std::optional<QString>, bool, RouteMode) {
            connectedNodes.append(node);
            if (hold) {
                pending.emplace();
                return pending->future();
            }
            if (result.ok) {
                connected = true;
                lastConnectedNode = node;
            }
            return Future<NodeSwitchResult>::ready(NodeSwitchResult(result));
        };
        n.isConnected = [this] { return connected; };
        n.disconnect = [this] {
            ++disconnects;
            if (holdDisconnect) {
                cleanupPending = true;
                pendingDisconnect.emplace();
                return pendingDisconnect->future();
            }
            if (disconnectLeavesCleanup)
                cleanupPending = true;
            else
                connected = false;
            return Future<bool>::ready(bool(disconnectConfirmed));
        };
        n.mayOutlastUiTimeout = [this](const ServerNode&, RouteMode) { return mayOutlast; };
        n.cleanupPending = [this] { return cleanupPending; };
        auto wait = [this, &clock](Duration budget) {
            ++cleanupWaits;
            if (cleanupSettles)
                return Future<bool>::ready(bool(*cleanupSettles));
            Completer<bool> out;
            clock.singleShot(budget, [out]() mutable { out.complete(false); });
            return out.future();
        };
        n.awaitCleanupSettled = wait;
        n.awaitCleanupConfirmed = wait;
        n.lastConnectedNode = [this] { return lastConnectedNode; };
        n.lastError = [this] { return lastError; };
        n.appliedRouteMode = [this] { return applied; };
        n.tunnelMode = [this] { return tunnelMode; };
        n.killSwitchEngaged = [this] { return Future<bool>::ready(bool(killSwitch)); };
        n.fetchNodes = [this] {
            ++fetches;
            return Future<QList<ServerNode>>::ready(QList<ServerNode>(fetched));
        };
        n.setTunnelActive = [this](bool active) { tunnelActive.append(active); };
        n.sessions = &sessions;
        n.recordSessionEvent = [&sessionLog](std::shared_ptr<ConnectionSession>, TelemetryEventType type, const QString& outcome,
                                   std::optional<qint64>, std::optional<QString>) {
            if (type == TelemetryEventType::connectionSessionConnected)
                sessionLog.append(QStringLiteral("connected:") + outcome);
            else if (type == TelemetryEventType::connectionSessionEnded)
                sessionLog.append(QStringLiteral("ended:") + outcome);
            else
                sessionLog.append(QStringLiteral("start:") + outcome);
        };
        n.failSession = [&sessionLog](std::shared_ptr<ConnectionSession>, const QString& outcome, std::optional<QString>) {
            sessionLog.append(QStringLiteral("failed:") + outcome);
            return true;
        };
        return n;
    }
};

// Texts that say their role; failures and traces that say what they were given.
struct RecordingShellTexts {
    struct Toast {
        ShellToastKind kind;
        QString text;
    };
    QList<Toast> toasts;
    QStringList scenarios;

    static QString roleText(ShellText role)
    {
        switch (role) {
        case ShellText::connecting:
            return QStringLiteral("Connecting...");
        case ShellText::connected:
            return QStringLiteral("Connected");
        case ShellText::disconnect:
            return QStringLiteral("Disconnect");
        case ShellText::disconnected:
            return QStringLiteral("Disconnected");
        case ShellText::noServers:
            return QStringLiteral("No servers available");
        case ShellText::failSubscriptionExpired:
            return QStringLiteral("Plan expired");
        case ShellText::failTrafficExhausted:
            return QStringLiteral("Traffic used up");
        case ShellText::genericFailure:
            return QStringLiteral("Something failed");
        case ShellText::refreshSucceeded:
            return QStringLiteral("Refreshed");
        case ShellText::latencyTestLabel:
            return QStringLiteral("Latency test completed");
        case ShellText::latencyTestFailed:
            return QStringLiteral("Latency test failed");
        case ShellText::latencyTesting:
            return QStringLiteral("Testing latency");
        case ShellText::smartConnect:
            return QStringLiteral("Smart Connect");
        case ShellText::killSwitchPaused:
            return QStringLiteral("Service paused by administrator. Please wait or contact support.");
        case ShellText::tunUnsupportedOnArm64:
            return QStringLiteral("TUN mode is not supported on Windows ARM64 devices — please use System Proxy mode instead");
        case ShellText::installingNetworkDriver:
            return QStringLiteral("Installing network driver, please wait…");
        case ShellText::switchSuperseded:
            return QStringLiteral("This switch was superseded; the previous node remains connected.");
        case ShellText::switchPreflightFailed:
            return QStringLiteral("The new node failed preflight; the previous node remains connected.");
        case ShellText::connectionLostTitle:
            return QStringLiteral("Connection lost");
        case ShellText::connectionLostBody:
            return QStringLiteral("The connection dropped");
        }
        return {};
    }

    ShellTexts texts()
    {
        ShellTexts t;
        t.text = &roleText;
        t.connectionFailureText = [](const QString& error) { return QStringLiteral("failure[") + error + QLatin1Char(']'); };
        t.presentError = [this](const std::exception_ptr&, const QString& scenario) {
            scenarios.append(scenario);
            return ShellPresentedError { QStringLiteral("presented"), QStringLiteral("trace-") + scenario };
        };
        t.presentErrorText = [this](const QString& error, const QString& scenario) {
            scenarios.append(scenario + QLatin1Char('=') + error);
            return ShellPresentedError { error, QStringLiteral("trace-") + scenario };
        };
        t.chinese = [] { return false; };
        t.showToast = [this](ShellToastKind kind, const QString& text) { toasts.append({ kind, text }); };
        return t;
    }

    QStringList toastTexts() const
    {
        QStringList out;
        for (const Toast& toast : toasts)
            out.append(toast.text);
        return out;
    }
};

// A node list, presenter and connection flow wired together over the scripted neighbours.
struct ShellConnectionRig {
    VirtualClock& clock;
    ScriptedTunnel tunnel;
    RecordingShellTexts texts;
    ConnectionSessionTracker sessions;
    QStringList sessionLog;
    ShellAccountFigures account;
    std::pair<double, double> rates { 0, 0 };
    QList<ConnectionHistoryEntry> history;
    QStringList endedSessions;
    int accountReloads = 0;
    RouteMode shownRoute = RouteMode::rule;
    std::optional<WindowsTunPreflightStatus> preflight;
    std::unique_ptr<ShellNodeList> nodes;
    std::unique_ptr<ShellConnectionPresenter> presenter;
    std::unique_ptr<ConnectionMixin> mixin;

    explicit ShellConnectionRig(VirtualClock& virtualClock)
        : clock(virtualClock)
    {
        ShellNodeList::Neighbours ln;
        ln.clock = &clock;
        ln.sessionGeneration = [] { return qint64(1); };
        ln.tenantId = [] { return QStringLiteral("tenant"); };
        nodes = std::make_unique<ShellNodeList>(texts.texts(), ln);

        ShellConnectionPresenter::Neighbours pn;
        pn.clock = &clock;
        pn.account = [this] { return account; };
        pn.trafficRates = [this] { return Future<std::pair<double, double>>::ready(std::pair<double, double>(rates)); };
        pn.cleanupPending = [this] { return tunnel.cleanupPending; };
        pn.tunnelMode = [this] { return tunnel.tunnelMode; };
        pn.storeHistory = [this](ConnectionHistoryEntry entry) {
            history.prepend(entry);
            return Future<bool>::ready(true);
        };
        pn.endConnectionSession = [this](const QString& reason) { endedSessions.append(reason); };
        pn.reloadAccountData = [this] { ++accountReloads; };
        pn.routeMode = [this] { return shownRoute; };
        pn.adoptRouteMode = [this](RouteMode mode) { shownRoute = mode; };
        pn.tunPreflight = [this] { return preflight.value_or(WindowsTunPreflightStatus::ready); };
        presenter = std::make_unique<ShellConnectionPresenter>(*nodes, texts.texts(), pn);
        mixin = std::make_unique<ConnectionMixin>(*presenter, tunnel.neighbours(clock, sessions, sessionLog));
    }
};
