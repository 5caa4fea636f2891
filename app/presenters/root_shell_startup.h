#pragma once

// What the root shell starts when it is shown, in a fixed order: the stream subscriptions,
// the initial tunnel status check with the desktop network recovery, the tray, the initial
// data (routing bootstrap, node list, account data, page preloads, the one node recovery,
// the start-up egress recovery, then the entitlement watch and the pending TUN reconnect),
// the update checks and the close prevention, the lifecycle and network triggers; and the
// reset for a tenant switch.
//
// Each step is a neighbour's operation handed in as a function, so the order is tested with
// fakes in virtual time. Steps that are not given are skipped.
//
// Threads: main thread. After every wait a step checks that this object still exists (the
// shell is shown) and, where the data belongs to a session or a tenant, that those are
// unchanged.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class RootShellStartup : public QObject {
    Q_OBJECT
public:
    static constexpr Duration kNodeRecoveryDelay = std::chrono::milliseconds(750);

    // The outcome of a node load as the start-up reads it.
    struct NodeLoadOutcome {
        bool failed = false;
    };

    struct Steps {
        Clock* clock = nullptr;
        std::function<void(const QString&)> appLog;
        // A line for the debug console, which start-up silences.
        std::function<void(const QString&)> consoleLine;

        // Counters and identities.
        std::function<void()> advanceTeardownGeneration;
        std::function<QString()> currentTenant; // the built-in tenant when none is configured
        std::function<int()> sessionGeneration;

        // Start, steps 2 and 4 to 9 (each subscription lives as long as its receiver).
        std::function<void()> startRuntimeInfoLoad;
        std::function<Future<void>()> runtimeInfoLoaded;
        std::function<void()> subscribeConfigChanges;
        std::function<void()> subscribeTunnelRunning;
        std::function<void()> subscribeRecoveryReconnecting;
        std::function<void()> createTunRuleGate;
        std::function<void()> subscribeCleanupPending; // presents a cleanup pending at once too
        std::function<void()> subscribeNodeSubscription;

        // Initial tunnel status check.
        std::function<Future<void>()> desktopNetworkRecovery; // Tunnel.recoverDesktopNetwork with the orphan sweep
        std::function<Future<void>()> syncWithRunningTunnel;
        std::function<bool()> cleanupPending;
        std::function<std::optional<QString>()> coreLastError;
        // updateTransitionPresentation(true) and the status text.
        std::function<void(const QString& failureOf)> presentPendingCleanupFailure;
        std::function<void(bool active)> setEntryPoolTunnelActive;

        // Tray, update checks, window.
        std::function<void()> initTray;
        std::function<void()> scheduleUpdateChecks;
        std::function<void()> listenToWindow;
        std::function<void()> preventWindowClose;
        std::function<void()> subscribeShellActions;

        // Routing bootstrap.
        std::function<Future<void>()> settingsInit;
        std::function<Future<void>()> probeTunRuleGate;
        std::function<void()> reloadRouteMode;
        std::function<void()> startRoutingRules; // load the cached pack, then a forced refresh
        std::function<void()> resetRoutingRules;
        // Loads the cached state and refreshes; a failure is logged and yields an empty list.
        std::function<Future<void>()> refreshRuleSubscriptions;
        std::function<void()> resetRuleSubscriptions;
        std::function<void()> rebuild;

        // Initial data.
        std::function<Future<NodeLoadOutcome>(bool force, QString tenant)> loadNodes;
        std::function<bool()> nodeListEmpty;
        std::function<Future<void>()> reloadAccountData;
        std::function<Future<void>()> preloadInvite;
        std::function<Future<void>()> preloadNotices;
        std::function<Future<void>()> preloadDevices;
        // Tunnel.runStartupEgressRecovery with a copy of the node list.
        std::function<Future<bool>()> runStartupEgressRecovery;
        // Starts the watch; true when the ticket it returned is allowed.
        std::function<Future<bool>()> startEntitlementWatch;
        std::function<Future<void>()> restorePendingTunReconnect;
        std::function<void()> restartEntitlementWatch;

        // Tenant reset (the others' state).
        std::function<void()> resetEntitlementWatch;
        std::function<void()> advanceAccountLoadGeneration;
        std::function<void()> clearEntitlementRefreshState; // request, baseline and result

        // Lifecycle and network.
        std::function<void()> observeLifecycle;
        std::function<void()> subscribeConnectivity;
        // True when no lifecycle state was reported yet or it is resumed.
        std::function<bool()> lifecycleResumedOrUnknown;
        std::function<void()> entryPoolResumed;
        std::function<void()> entryPoolNetworkChanged;
        std::function<void()> updateTrayLabels;
    };

    explicit RootShellStartup(Steps steps, QObject* parent = nullptr);

    // The start sequence; the asynchronous tasks run side by side.
    void start();

    QCoro::Task<void> checkInitialTunnelStatus();
    QCoro::Task<bool> recoverDesktopNetwork();
    QCoro::Task<void> bootstrapRouting();
    QCoro::Task<void> loadInitialData();
    QCoro::Task<void> preloadPageData();

    // The tenant configuration stream's handler, given the applied configuration's airport id.
    void onServiceConfigApplied(const QString& airportId);
    void resetForAirportSwitch();
    void startLifecycleWatch();
    void handleFirstResume();
    // A resume reported by the lifecycle observer.
    void onResumed();
    void onConnectivityChanged();

    const QString& tenantId() const { return m_tenantId; }
    int scopeCounter() const { return m_scopeCounter; }
    bool lifecycleReady() const { return m_lifecycleReady; }
    bool resumeHandled() const { return m_resumeHandled; }

private:
    template <typename F, typename... A> void run(const F& step, A&&... args) const
    {
        if (step)
            step(std::forward<A>(args)...);
    }
    template <typename T, typename F> Future<T> awaitable(const F& step) const;
    void log(const QString& line) const;
    void console(const QString& line) const;
    Clock& clock() const { return m_s.clock ? *m_s.clock : Clock::instance(); }

    Steps m_s;
    QString m_tenantId;
    int m_scopeCounter = 0;
    bool m_lifecycleReady = false;
    bool m_initialCheckDone = false;
    bool m_resumeHandled = false;
};
