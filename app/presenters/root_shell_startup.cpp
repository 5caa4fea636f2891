#include "app/presenters/root_shell_startup.h"

#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"

#include <QPointer>

RootShellStartup::RootShellStartup(Steps steps, QObject* parent)
    : QObject(parent)
    , m_s(std::move(steps))
{
}

void RootShellStartup::log(const QString& line) const
{
    if (m_s.appLog)
        m_s.appLog(line);
}

void RootShellStartup::console(const QString& line) const
{
    if (m_s.consoleLine)
        m_s.consoleLine(line);
}

template <typename T, typename F> Future<T> RootShellStartup::awaitable(const F& step) const
{
    if (!step) {
        if constexpr (std::is_void_v<T>)
            return Future<void>::ready();
        else
            return Future<T>::ready(T {});
    }
    try {
        return step();
    } catch (...) {
        return Future<T>::failed(std::current_exception());
    }
}

void RootShellStartup::start()
{
    run(m_s.advanceTeardownGeneration);
    run(m_s.startRuntimeInfoLoad);
    m_tenantId = m_s.currentTenant ? m_s.currentTenant() : QString();
    run(m_s.subscribeConfigChanges);
    run(m_s.subscribeTunnelRunning);
    run(m_s.subscribeRecoveryReconnecting);
    run(m_s.createTunRuleGate);
    run(m_s.subscribeCleanupPending);
    run(m_s.subscribeNodeSubscription);
    spawn(checkInitialTunnelStatus(), QStringLiteral("initial tunnel status"));
    run(m_s.initTray);
    spawn(loadInitialData(), QStringLiteral("initial shell data"));
    run(m_s.scheduleUpdateChecks);
    run(m_s.listenToWindow);
    run(m_s.preventWindowClose);
    run(m_s.subscribeShellActions);
    startLifecycleWatch();
}

QCoro::Task<void> RootShellStartup::checkInitialTunnelStatus()
{
    const QPointer<RootShellStartup> self(this);
    bool recovered = false;
    std::exception_ptr failure;
    try {
        recovered = co_await recoverDesktopNetwork();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure)
        log(QStringLiteral("[RootShell] Initial tunnel status check failed: ") + describeException(failure));
    const bool pending = m_s.cleanupPending && m_s.cleanupPending();
    if (!(recovered && !pending))
        run(m_s.setEntryPoolTunnelActive, true);
    m_initialCheckDone = true;
    m_lifecycleReady = true;
    handleFirstResume();
}

QCoro::Task<bool> RootShellStartup::recoverDesktopNetwork()
{
    const QPointer<RootShellStartup> self(this);
    std::exception_ptr failure;
    try {
        Future<void> sweep = awaitable<void>(m_s.desktopNetworkRecovery);
        co_await sweep;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return false;
    if (failure) {
        log(QStringLiteral("[RootShell] Desktop network recovery failed: ") + describeException(failure));
        if (m_s.cleanupPending && m_s.cleanupPending()) {
            const std::optional<QString> lastError = m_s.coreLastError ? m_s.coreLastError() : std::nullopt;
            run(m_s.presentPendingCleanupFailure, lastError.value_or(describeException(failure)));
        }
        co_return false;
    }
    Future<void> sync = awaitable<void>(m_s.syncWithRunningTunnel);
    co_await sync;
    co_return true;
}

QCoro::Task<void> RootShellStartup::bootstrapRouting()
{
    const QPointer<RootShellStartup> self(this);
    Future<void> settings = awaitable<void>(m_s.settingsInit);
    co_await settings;
    if (!self)
        co_return;
    Future<void> runtime = awaitable<void>(m_s.runtimeInfoLoaded);
    co_await runtime;
    if (!self)
        co_return;
    Future<void> probe = awaitable<void>(m_s.probeTunRuleGate);
    co_await probe;
    if (!self)
        co_return;
    run(m_s.reloadRouteMode);
    run(m_s.startRoutingRules);
    if (m_s.refreshRuleSubscriptions)
        spawn(awaitable<void>(m_s.refreshRuleSubscriptions), QStringLiteral("rule subscription bootstrap"));
    run(m_s.rebuild);
}

QCoro::Task<void> RootShellStartup::loadInitialData()
{
    const QPointer<RootShellStartup> self(this);
    co_await bootstrapRouting();
    if (!self)
        co_return;
    const QString tenant = m_s.currentTenant ? m_s.currentTenant() : QString();
    const int generation = m_s.sessionGeneration ? m_s.sessionGeneration() : 0;

    Future<NodeLoadOutcome> nodes = m_s.loadNodes ? m_s.loadNodes(false, tenant) : Future<NodeLoadOutcome>::ready(NodeLoadOutcome {});
    Future<void> account = awaitable<void>(m_s.reloadAccountData);
    Future<void> preload = toFuture(preloadPageData());
    // All three end before the recovery; each contains its own failure.
    try {
        co_await nodes;
    } catch (...) {
    }
    try {
        co_await account;
    } catch (...) {
    }
    try {
        co_await preload;
    } catch (...) {
    }
    if (!self)
        co_return;

    const auto stillSame = [this, tenant, generation] {
        return (!m_s.currentTenant || m_s.currentTenant() == tenant) && (!m_s.sessionGeneration || m_s.sessionGeneration() == generation);
    };
    const auto empty = [this] { return !m_s.nodeListEmpty || m_s.nodeListEmpty(); };
    if (m_s.nodeListEmpty && empty()) {
        co_await delay(clock(), kNodeRecoveryDelay);
        if (!self)
            co_return;
        if (stillSame() && empty() && m_s.loadNodes) {
            NodeLoadOutcome outcome { true };
            try {
                Future<NodeLoadOutcome> retry = m_s.loadNodes(true, tenant);
                outcome = co_await retry;
            } catch (...) {
            }
            if (!self)
                co_return;
            if (outcome.failed || empty())
                log(QStringLiteral("[RootShell] Initial node recovery remained empty; leaving the explicit refresh action available"));
        }
    }

    Future<bool> egress = m_s.runStartupEgressRecovery ? m_s.runStartupEgressRecovery() : Future<bool>::ready(true);
    const bool resolved = co_await egress;
    if (!self)
        co_return;
    if (!resolved) {
        log(QStringLiteral("[RootShell] Pending reconnect skipped: transactional egress startup recovery is unresolved"));
        co_return;
    }
    if (!m_s.startEntitlementWatch)
        co_return;
    Future<bool> watch = m_s.startEntitlementWatch();
    const bool allowed = co_await watch;
    if (!self || !allowed)
        co_return;
    Future<void> pending = awaitable<void>(m_s.restorePendingTunReconnect);
    co_await pending;
}

QCoro::Task<void> RootShellStartup::preloadPageData()
{
    const QPointer<RootShellStartup> self(this);
    // Each preload prints its own failure; the invite one is not waited for.
    const auto guarded = [this, self](const std::function<Future<void>()>& step, const QString& what) -> Future<void> {
        Completer<void> done;
        Future<void> running = awaitable<void>(step);
        running.onReady([self, running, done, what]() mutable {
            if (running.hasError() && self)
                self->console(
                    QStringLiteral("[RootShellNew] Preload ") + what + QStringLiteral(" failed: ") + describeException(running.error()));
            done.complete();
        });
        return done.future();
    };
    spawn(guarded(m_s.preloadInvite, QStringLiteral("invite info")), QStringLiteral("invite preload"));
    Future<void> notices = guarded(m_s.preloadNotices, QStringLiteral("notices"));
    Future<void> devices = guarded(m_s.preloadDevices, QStringLiteral("devices"));
    co_await notices;
    co_await devices;
    if (self)
        console(QStringLiteral("[RootShellNew] Other page data preloaded"));
}

void RootShellStartup::onServiceConfigApplied(const QString& airportId)
{
    const bool switched = airportId != m_tenantId;
    m_tenantId = airportId;
    if (switched) {
        resetForAirportSwitch();
        run(m_s.restartEntitlementWatch);
        run(m_s.resetRoutingRules);
        run(m_s.resetRuleSubscriptions);
        if (m_s.refreshRuleSubscriptions)
            spawn(awaitable<void>(m_s.refreshRuleSubscriptions), QStringLiteral("rule subscription airport switch"));
    }
    run(m_s.rebuild);
    // The branding may have changed; the labels follow after the next frame.
    clock().singleShot(Duration(0), this, [this] { run(m_s.updateTrayLabels); });
}

void RootShellStartup::resetForAirportSwitch()
{
    run(m_s.advanceTeardownGeneration);
    ++m_scopeCounter;
    run(m_s.resetEntitlementWatch);
    run(m_s.advanceAccountLoadGeneration);
    run(m_s.clearEntitlementRefreshState);
}

void RootShellStartup::startLifecycleWatch()
{
    // A check that already ended (it can, when nothing had to be waited for) stays counted.
    m_lifecycleReady = m_initialCheckDone;
    m_resumeHandled = false;
    run(m_s.observeLifecycle);
    handleFirstResume();
    run(m_s.subscribeConnectivity);
}

void RootShellStartup::handleFirstResume()
{
    if (!m_lifecycleReady || m_resumeHandled)
        return;
    if (m_s.lifecycleResumedOrUnknown && !m_s.lifecycleResumedOrUnknown())
        return;
    m_resumeHandled = true;
    run(m_s.entryPoolResumed);
}

void RootShellStartup::onResumed()
{
    if (!m_resumeHandled)
        handleFirstResume();
    else
        run(m_s.entryPoolResumed);
}

void RootShellStartup::onConnectivityChanged()
{
    run(m_s.entryPoolNetworkChanged);
}
