#pragma once

// The root shell's connection presentation: the status and status line the home page shows,
// the busy flag and the pending user action, the presentation of a teardown that is still
// being cleaned up, the one-second statistics ticker over the core's traffic counters, the
// connection history, the account checks that refuse a connect, the TUN preflight and the
// user text of a failure. The connection flow (ConnectionMixin) decides; this is the shell
// side it calls.
//
// Threads: main thread. changed() is emitted synchronously after every step that rebuilds
// the shell; trafficChanged() after every statistics tick that read the rates. Neither is
// emitted while the shell is not shown.

#include "app/connection/connection_mixin_host.h"
#include "app/presenters/home_inputs.h"
#include "app/presenters/shell_texts.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/storage/connection_history_entry.h"
#include "app/storage/settings_types.h"

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QObject>

#include <functional>
#include <optional>
#include <utility>

class ShellNodeList;

// The account figures the connect toggle checks (filled from the account subscription).
struct ShellAccountFigures {
    bool userLoaded = false;
    // None counts as 0.
    qint64 planId = 0;
    bool planActive = false;
    double totalGb = 0;
    double usedGb = 0;
};

class ShellConnectionPresenter : public QObject, public ConnectionMixinHost {
    Q_OBJECT
public:
    struct Neighbours {
        Clock* clock = nullptr; // default: the process clock
        std::function<ShellAccountFigures()> account;
        // The core's traffic rates since the previous reading, (upload, download) in MiB/s.
        std::function<Future<std::pair<double, double>>()> trafficRates;
        std::function<bool()> cleanupPending;
        // Tunnel.waitForRetainedCleanup.
        std::function<Future<bool>(Duration)> waitForRetainedCleanup;
        // The tunnel mode setting (system proxy when unset).
        std::function<TunnelMode()> tunnelMode;
        // Prepends the entry to the stored history (80 at most) and saves it.
        std::function<Future<bool>(ConnectionHistoryEntry)> storeHistory;
        // endConnectionSession with the reason.
        std::function<void(const QString& reason)> endConnectionSession;
        // RootShellNew.reloadAccountData, started without waiting.
        std::function<void()> reloadAccountData;
        // The route mode controller: the shown mode, and taking the mode a connect applied.
        std::function<RouteMode()> routeMode;
        std::function<void(RouteMode)> adoptRouteMode;
        // The core's recovery reconnect flag.
        std::function<bool()> recoveryReconnecting;
        // The TUN checks; unset on this build, where the connect sequence itself refuses TUN.
        std::function<WindowsTunPreflightStatus()> tunPreflight;

        // The process's core service, settings and session telemetry; account, texts and the
        // route mode controller come from the shell.
        static Neighbours forProcess();
    };

    ShellConnectionPresenter(ShellNodeList& nodes, ShellTexts texts, Neighbours neighbours, QObject* parent = nullptr);
    ~ShellConnectionPresenter() override;

    // The shell's lifetime: false once the shell is gone; steps then change nothing.
    void setShown(bool shown) { m_shown = shown; }

    // --- state the home page shows ---------------------------------------------------------
    // In the current language: a line made of a table text is worded again on every read.
    QString statusText() const override;
    ShellStatus status() const override { return m_status; }
    bool busy() const override { return m_busy; }
    const std::optional<QDateTime>& connectedSince() const { return m_connectedSince; }
    const std::optional<QDateTime>& lastTransitionAt() const { return m_lastTransitionAt; }
    qint64 uptimeSeconds() const { return m_uptimeSeconds; }
    double uploadRate() const { return m_uploadRate; }
    double downloadRate() const { return m_downloadRate; }
    double uploadTotalMb() const { return m_uploadTotalMb; }
    double downloadTotalMb() const { return m_downloadTotalMb; }
    bool statsTickerRunning() const { return m_ticker.isActive(); }
    const LiveTrafficSample& traffic() const { return m_traffic; }
    // The home page's connection input.
    HomeConnectionState homeConnectionState() const;

    // --- steps the start-up adoption and the core's notices use ------------------------------
    // Sets status and status line and rebuilds.
    void show(ShellStatus status, const QString& text) { present(status, text); }
    // connectedSince = now unless it is set.
    void markConnectedSince();
    void zeroRates();
    void presentAdoptedConnected();
    void presentReconnected();
    void presentReconnecting();
    void presentFoundDisconnected();
    // An unexpected disconnect, or a failed recovery reconnect (busy cleared).
    void presentDropped(bool failedRecovery);
    // The tunnel's wait for a retained teardown within budget; true at once without one.
    Future<bool> awaitPendingCleanup(Duration budget);
    // The first node whose node hash equals metadata's "node_hash".
    std::optional<ServerNode> nodeForSessionMetadata(const std::optional<Json>& metadata) const;
    static QString unexpectedDisconnectReason() { return QStringLiteral("unexpected_disconnect"); }

    // --- ConnectionMixinHost -----------------------------------------------------------------
    bool isShown() const override { return m_shown; }
    bool isChinese() const override;
    void setBusy(bool busy) override;
    int connectAttempt() const override { return m_connectAttempt; }
    int beginConnectAttempt() override { return ++m_connectAttempt; }
    std::optional<int> pendingActionId() const override { return m_pendingActionId; }
    void setPendingAction(int attempt) override { m_pendingActionId = attempt; }
    void clearPendingAction(int attempt) override;
    void finishPendingAction(int attempt) override;
    void clearConnectionFigures() override;
    void resetTrafficTotals() override;
    void noteTransition() override;
    std::optional<ServerNode> selectedNode() const override;
    void setSelectedNode(const ServerNode& node) override;
    void setNodes(const QList<ServerNode>& nodes) override;
    RouteMode routeMode() const override;
    void presentConnectStarted() override;
    void presentConnectToNode(const ServerNode& node) override;
    void presentDisconnectStarted() override;
    void presentError(const QString& text) override;
    void presentDisconnectFailed(const QString& text) override;
    void presentKillSwitchRefusal(const QString& text) override;
    void presentStatusLine(const QString& text) override;
    void presentConnectResult(const ConnectResultView& result) override;
    void updateTransitionPresentation(bool cleanupPending) override;
    Future<void> completeDisconnect() override;
    void startStatsTicker() override;
    void stopStatsTicker() override;
    Future<void> recordConnectionHistory() override;
    bool isSubscriptionExpired() const override;
    bool isTrafficExhausted() const override;
    WindowsTunPreflightStatus tunPreflightIfTunMode() const override;
    Duration connectWaitBudget() const override;
    QString text(ShellText role) const override;
    QString connectionFailureText(const QString& errorText) const override;
    QString presentUserVisibleError(const QString& errorText, const QString& scenario) override;
    void showToast(ShellToastKind kind, const QString& text) override;

    // One statistics tick (the ticker runs it every second); exposed for the shell's tests.
    Future<void> statsTick();

signals:
    void changed();
    void trafficChanged(const LiveTrafficSample& sample);

private:
    QCoro::Task<void> completeDisconnectTask();
    QCoro::Task<void> recordHistoryTask();
    QCoro::Task<void> statsTickTask();
    // What the status line says: a text of the table, looked up whenever the line is read so
    // that a language switch rewords it, followed by words of its own (a node's name); or
    // only words of its own (a failure, worded when it happened).
    struct StatusLine {
        std::optional<ShellText> lead;
        QString rest;
    };
    void present(ShellStatus status, const QString& text);
    void present(ShellStatus status, StatusLine line);
    void rebuild();
    void enterConnected();
    Clock& clock() const { return *m_n.clock; }

    ShellNodeList& m_nodes;
    ShellTexts m_texts;
    Neighbours m_n;
    bool m_shown = true;

    ShellStatus m_status = ShellStatus::disconnected;
    StatusLine m_statusLine;
    bool m_busy = false;
    int m_connectAttempt = 0;
    std::optional<int> m_pendingActionId;
    std::optional<QDateTime> m_connectedSince;
    std::optional<QDateTime> m_lastTransitionAt;
    qint64 m_uptimeSeconds = 0;
    double m_uploadRate = 0;
    double m_downloadRate = 0;
    double m_uploadTotalMb = 0;
    double m_downloadTotalMb = 0;
    // When the rates were last read: a rate covers the time since its previous reading,
    // which is a second only while every tick runs on time.
    std::optional<QDateTime> m_lastRatesAt;
    bool m_statsTickRunning = false;
    TimerHandle m_ticker;
    // Runs from a user's disconnect for as long as the disconnect waits for the teardown.
    TimerHandle m_disconnectWait;
    std::optional<Future<void>> m_disconnectCompletion;
    LiveTrafficSample m_traffic;
};
