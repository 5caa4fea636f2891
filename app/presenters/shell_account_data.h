#pragma once

// The signed-in shell's account data: the figures the subscription, profile and home pages
// show, their load (subscription, user info and plans side by side, each failing alone), and
// the refreshes that bring them and the node list up to date together: the coalesced refresh
// (one at a time, later requests folded into one further pass), the resume refresh (at most
// one per 45 s), the subscription-version change and the entitlement change. A load drops its
// results once the shell is closed, the tenant or session changed or a newer load started.
// It also keeps the entitlement refresh state the shell's watch hooks share: the scope
// counter, the cached baseline, the latest refresh request and the last refresh result.
//
// Main thread. changed() follows every change of the figures.

#include "app/plans/account_subscription.h"
#include "app/plans/entitlement_refresh_result.h"
#include "app/plans/entitlement_watch_ticket.h"
#include "app/presenters/account_figures.h"
#include "app/presenters/refresh_coalescer.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class TarnV2CoreApi;

class ShellAccountData : public QObject {
    Q_OBJECT
public:
    // What the shell's node list load reports (hasNodes: the list is not empty; failed: the
    // load failed or its data was dropped).
    struct NodeLoadOutcome {
        bool hasNodes = false;
        bool failed = false;
    };
    struct AccountLoadResult {
        bool complete = false; // the subscription and the user info were both loaded
        std::optional<qint64> generation; // the loaded subscription's entitlement generation
    };
    // What the refresh action reads of the shell's last node load.
    struct NodeRefreshOutcome {
        bool failed = false;
        std::optional<QString> error;
        std::optional<QString> traceId;
    };
    // The shell's parts of the home page's refresh action.
    struct RefreshActionHooks {
        std::function<void()> cancelAutoConnect;
        // The node load in flight, when one runs (the shell's nodesLoading and nodeLoadDone).
        std::function<std::optional<Future<void>>()> nodeLoadInFlight;
        // Marks a node load as running before the other steps (the load below ends it).
        std::function<void()> beginChainedNodeLoad;
        // AirportService.refresh.
        std::function<Future<void>()> refreshTenantConfig;
        // presentUserVisibleError: the message and trace identifier shown for the error.
        std::function<std::pair<QString, QString>(const std::exception_ptr&, const QString& scenario)> presentError;
        // The forced, chained node load, and how the shell's node load state stands after it.
        std::function<Future<NodeRefreshOutcome>()> loadNodesChained;
        std::function<void(const QString&)> showErrorToast;
        std::function<void(const QString&)> showSuccessToast;
        std::function<QString()> genericFailureText;
        std::function<QString()> refreshSucceededText;
        std::function<QString()> traceIdLabel;
    };
    struct CachedBaseline {
        std::optional<qint64> generation;
        qint64 sessionGeneration = 0;
    };

    struct Neighbours {
        std::shared_ptr<TarnV2CoreApi> api;
        std::function<qint64()> sessionGeneration;
        // SessionCache.putSubscriptionInfo (record, generation) and clearSubscriptionInfo.
        std::function<bool(const AccountSubscription&, qint64 generation)> putSubscriptionInfo;
        std::function<void()> clearSubscriptionInfo;
        // The current tenant identifier (the built-in one when none is configured).
        std::function<QString()> tenantId;
        // The shell is shown.
        std::function<bool()> isShown;
        // The shell's forced node list load for a tenant.
        std::function<Future<NodeLoadOutcome>(QString tenantId)> loadNodesForced;
        // The localized no-subscription text.
        std::function<QString()> noSubscriptionText;
        std::function<void(const QString&)> consolePrint;
        std::function<void(const QString&)> appLog;
        Clock* clock = nullptr; // default: the process clock
        RefreshActionHooks refreshAction;
    };

    // Over the process's API facade, session cache and tenant; the shell adds what is its own.
    static Neighbours productionNeighbours();
    // The tenant identifier in force, or the built-in one when none is configured.
    static QString currentTenantOrDefault();

    explicit ShellAccountData(Neighbours neighbours, QObject* parent = nullptr);
    ~ShellAccountData() override;

    const AccountFigures& figures() const { return m_figures; }
    // The subscription of the last current load.
    const std::optional<AccountSubscription>& subscription() const { return m_subscription; }
    // The connect refusals: a held plan that ended, an allowance that is used up.
    bool isSubscriptionExpired() const;
    bool isTrafficExhausted() const;

    Future<AccountLoadResult> reloadAccountData();
    Future<void> requestCoalescedRefresh();
    // A refresh in flight makes one more pass; nothing starts otherwise.
    void markRefreshRequested();
    Future<void> refreshAfterEntitlementChange();
    Future<void> refreshOnResume();
    void onSubscriptionVersionChanged();
    // The home page's refresh action: joins a node load in flight; otherwise the tenant
    // configuration, the account data and a forced node load, then one toast.
    Future<void> refreshConfig();

    // --- the entitlement refresh state ---------------------------------------------------
    qint64 scopeCounter() const { return m_scopeCounter; }
    qint64 advanceScopeCounter() { return ++m_scopeCounter; }
    qint64 accountLoadGeneration() const { return m_accountLoadGeneration; }
    const std::optional<CachedBaseline>& cachedBaseline() const { return m_cachedBaseline; }
    void setCachedBaseline(std::optional<qint64> generation, qint64 sessionGeneration);
    // Keeps the request unless the new one is newer, or equally new and not active while the
    // kept one is.
    void offerRefreshRequest(const EntitlementRefreshRequest& request);
    const std::optional<EntitlementRefreshRequest>& refreshRequest() const { return m_refreshRequest; }
    const EntitlementRefreshResult& refreshResult() const { return m_refreshResult; }
    // The account part of the tenant-switch reset: the scope counter and the load generation
    // advanced, request and baseline cleared, the result back to its default.
    void resetForAirportSwitch();

signals:
    void changed();

private:
    struct Load;
    QCoro::Task<AccountLoadResult> runLoad();
    QCoro::Task<void> loadSubscription(std::shared_ptr<Load> load);
    QCoro::Task<void> loadUserInfo(std::shared_ptr<Load> load);
    QCoro::Task<void> loadPlans(std::shared_ptr<Load> load);
    QCoro::Task<void> runEntitlementRefresh();
    QCoro::Task<void> runResumeRefresh();
    QCoro::Task<void> runRefreshConfig();
    bool isCurrent(const Load& load) const;
    QString tenantId() const;
    qint64 sessionGeneration() const;
    bool shown() const;
    void print(const QString& line) const;
    Clock& clock() const { return m_n.clock ? *m_n.clock : Clock::instance(); }

    Neighbours m_n;
    AccountFigures m_figures;
    std::optional<AccountSubscription> m_subscription;
    qint64 m_accountLoadGeneration = 0;
    qint64 m_scopeCounter = 0;
    std::optional<CachedBaseline> m_cachedBaseline;
    std::optional<EntitlementRefreshRequest> m_refreshRequest;
    EntitlementRefreshResult m_refreshResult;
    std::unique_ptr<RefreshCoalescer> m_coalescer;
    bool m_resumeRunning = false;
    std::optional<Duration> m_lastResume;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
