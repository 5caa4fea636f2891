/*
 * Loads and holds the signed-in account's figures and runs the refreshes built on that load.
 * reloadAccountData() starts up to three fetches that share one Load record; each puts its part
 * into m_figures only while that record is current, then emits changed(). The entitlement refresh
 * and the home page's refresh action clear the cached subscription, run this load and then load
 * the nodes. The coroutines hold a copy of m_alive and test it after their awaits before touching
 * a member, as the object may be gone by then.
 */
#include "app/presenters/shell_account_data.h"

#include "app/api/airport_service.h"
#include "app/api/session_cache_access.h"
#include "app/log/secure_logger.h"
#include "app/plans/tarn_v2_core_api.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/storage/session_cache.h"

#include <any>
#include <tuple>

// The record one load shares with its fetches. The first three fields fix what it was started for
// and are compared by isCurrent(); the last two are filled by the fetches and read by runLoad().
struct ShellAccountData::Load {
    qint64 generation = 0;
    qint64 sessionGeneration = 0;
    QString tenantId;
    bool fetchPlans = false;
    std::optional<AccountSubscription> subscription;
    bool userInfoLoaded = false;
};

QString ShellAccountData::currentTenantOrDefault()
{
    // Trimmed first, so an id made only of blanks counts as not configured.
    const QString id = AirportService::instance().airportId().trimmed();
    return id.isEmpty() ? QStringLiteral("AIRPORT_3B71E9D04A62") : id;
}

// Leaves isShown, loadNodesForced, noSubscriptionText and refreshAction empty for the shell to
// fill. The code tests for empty callbacks, and an empty isShown counts as shown.
ShellAccountData::Neighbours ShellAccountData::productionNeighbours()
{
    Neighbours n;
    n.api = std::make_shared<TarnV2CoreApi>(TarnV2CoreApi::production());
    n.sessionGeneration = [] { return qint64(SessionCache::instance().generation()); };
    n.putSubscriptionInfo = [](const AccountSubscription& subscription, qint64 generation) {
        return SessionCache::instance().putSubscriptionInfo(std::any(subscription), int(generation));
    };
    n.clearSubscriptionInfo = [] { SessionCache::instance().clearSubscriptionInfo(); };
    n.tenantId = currentTenantOrDefault;
    n.consolePrint = consolePrint;
    n.appLog = appLog;
    return n;
}

ShellAccountData::ShellAccountData(Neighbours neighbours, QObject* parent)
    : QObject(parent)
    , m_n(std::move(neighbours))
{
}

// Suspended coroutines share ownership of the flag, so they can still read false from it after
// this object is destroyed.
ShellAccountData::~ShellAccountData()
{
    *m_alive = false;
}

bool ShellAccountData::isSubscriptionExpired() const
{
    // A missing plan id and id 0 both mean that no plan is held, so neither counts as expired.
    return m_figures.userLoaded && m_figures.planId.value_or(0) > 0 && !m_figures.planActive;
}

bool ShellAccountData::isTrafficExhausted() const
{
    // A total of 0 is never exhausted; with a total of 50, usage of exactly 50 already is.
    return m_figures.userLoaded && m_figures.totalGb > 0 && m_figures.usedGb >= m_figures.totalGb;
}

QString ShellAccountData::tenantId() const
{
    return m_n.tenantId ? m_n.tenantId() : QString();
}

qint64 ShellAccountData::sessionGeneration() const
{
    return m_n.sessionGeneration ? m_n.sessionGeneration() : 0;
}

bool ShellAccountData::shown() const
{
    return !m_n.isShown || m_n.isShown();
}

void ShellAccountData::print(const QString& line) const
{
    if (m_n.consolePrint)
        m_n.consolePrint(line);
}

// Tells whether a load's results may still be used. Every fetch asks this after its await, because
// tenant, session or shell may have changed while it waited.
bool ShellAccountData::isCurrent(const Load& load) const
{
    return shown() && m_accountLoadGeneration == load.generation && tenantId() == load.tenantId
        && sessionGeneration() == load.sessionGeneration;
}

Future<ShellAccountData::AccountLoadResult> ShellAccountData::reloadAccountData()
{
    return toFuture(runLoad());
}

QCoro::Task<ShellAccountData::AccountLoadResult> ShellAccountData::runLoad()
{
    const auto alive = m_alive;
    auto load = std::make_shared<Load>();
    // Supersedes a load still running: if load 4 is waiting when this one becomes 5, the late
    // answers of 4 fail isCurrent() and are dropped.
    load->generation = ++m_accountLoadGeneration;
    load->sessionGeneration = sessionGeneration();
    load->tenantId = tenantId();
    // A failed plan list is marked as not loaded, so this load fetches it again. A list that did
    // load is kept, and later loads skip that fetch.
    if (shown() && m_figures.plansFailed) {
        m_figures.plansLoaded = false;
        m_figures.plansFailed = false;
        Q_EMIT changed();
    }
    load->fetchPlans = !m_figures.plansLoaded;

    // All the fetches are started before the first await, so they run side by side. Each handles
    // its own errors, so one that fails does not keep the others from being awaited.
    const Future<void> subscription = toFuture(loadSubscription(load));
    const Future<void> user = toFuture(loadUserInfo(load));
    const Future<void> plans = load->fetchPlans ? toFuture(loadPlans(load)) : Future<void>::ready();
    co_await subscription;
    co_await user;
    co_await plans;
    // A load that was overtaken returns an incomplete result with no generation.
    if (!*alive || !isCurrent(*load))
        co_return AccountLoadResult {};
    print(QStringLiteral("[RootShellNew] User data loading finished"));
    AccountLoadResult result;
    // Plans do not count towards completeness; their failure shows only in the figures.
    result.complete = load->subscription.has_value() && load->userInfoLoaded;
    if (load->subscription)
        result.generation = load->subscription->entitlementGeneration;
    co_return result;
}

QCoro::Task<void> ShellAccountData::loadSubscription(std::shared_ptr<Load> load)
{
    const auto alive = m_alive;
    // This copy keeps the API object alive during the call even if the owner is destroyed.
    const std::shared_ptr<TarnV2CoreApi> api = m_n.api;
    try {
        QCoro::Task<AccountSubscription> call = api->getSubscription();
        AccountSubscription subscription = co_await std::move(call);
        if (*alive && isCurrent(*load)) {
            load->subscription = subscription;
            m_subscription = subscription;
            setCachedBaseline(subscription.entitlementGeneration, load->sessionGeneration);
            if (m_n.putSubscriptionInfo)
                m_n.putSubscriptionInfo(subscription, load->sessionGeneration);
            m_figures.applySubscription(subscription, m_n.noSubscriptionText ? m_n.noSubscriptionText() : QString());
        }
    } catch (...) {
        if (*alive)
            print(QStringLiteral("[RootShellNew] Failed to load subscription: ") + describeException(std::current_exception()));
    }
    // Reached after a failure too: userLoaded says that the attempt has ended, not that it
    // succeeded, and the earlier figures stay in place.
    if (*alive && isCurrent(*load)) {
        m_figures.userLoaded = true;
        Q_EMIT changed();
    }
}

QCoro::Task<void> ShellAccountData::loadUserInfo(std::shared_ptr<Load> load)
{
    const auto alive = m_alive;
    const std::shared_ptr<TarnV2CoreApi> api = m_n.api;
    try {
        QCoro::Task<UserInfo> call = api->userInfo();
        UserInfo info = co_await std::move(call);
        if (*alive && isCurrent(*load)) {
            load->userInfoLoaded = true;
            // The balance arrives in hundredths, so 1250 becomes 12.5. It is read before info is
            // moved from.
            m_figures.balance = double(info.balance) / 100.0;
            m_figures.userInfo = std::move(info);
            Q_EMIT changed();
        }
    } catch (...) {
        if (*alive)
            print(QStringLiteral("[RootShellNew] Failed to load user info: ") + describeException(std::current_exception()));
    }
}

QCoro::Task<void> ShellAccountData::loadPlans(std::shared_ptr<Load> load)
{
    const auto alive = m_alive;
    const std::shared_ptr<TarnV2CoreApi> api = m_n.api;
    QList<Plan> plans;
    try {
        QCoro::Task<Json> call = api->planList();
        const Json items = co_await std::move(call);
        for (const Json& item : items) {
            // An item that Plan::fromJson rejects with an AppError is kept in reduced form, so one
            // bad entry does not cost the list. Anything else thrown here reaches the outer
            // handler and fails the whole list.
            try {
                plans.append(Plan::fromJson(item));
            } catch (const AppError&) {
                plans.append(Plan::reducedFromJson(item));
            }
        }
    } catch (...) {
        if (!*alive)
            co_return;
        print(QStringLiteral("[RootShellNew] Failed to load plans: ") + describeException(std::current_exception()));
        if (isCurrent(*load)) {
            // Loaded and failed together mean that the attempt is over without a list; the next
            // runLoad() clears both and tries again.
            m_figures.plansLoaded = true;
            m_figures.plansFailed = true;
            Q_EMIT changed();
        }
        co_return;
    }
    if (!*alive || !isCurrent(*load))
        co_return;
    m_figures.plans = std::move(plans);
    m_figures.plansLoaded = true;
    m_figures.plansFailed = false;
    // The subscription may have arrived before the plans, so it is applied again now that they are
    // in the figures. If it is still on its way, loadSubscription() applies it later with the
    // plans already there.
    if (load->subscription)
        m_figures.applySubscription(*load->subscription, m_n.noSubscriptionText ? m_n.noSubscriptionText() : QString());
    Q_EMIT changed();
}

Future<void> ShellAccountData::requestCoalescedRefresh()
{
    // Created on first use. The callback may hold a bare this because the coalescer is owned by
    // this object.
    if (!m_coalescer)
        m_coalescer = std::make_unique<RefreshCoalescer>([this] { return refreshAfterEntitlementChange(); });
    return m_coalescer->request();
}

void ShellAccountData::markRefreshRequested()
{
    // Without a coalescer no refresh was ever requested, so there is none to extend.
    if (m_coalescer)
        m_coalescer->markRequested();
}

Future<void> ShellAccountData::refreshAfterEntitlementChange()
{
    return toFuture(runEntitlementRefresh());
}

QCoro::Task<void> ShellAccountData::runEntitlementRefresh()
{
    const auto alive = m_alive;
    const qint64 g = sessionGeneration();
    const QString t = tenantId();
    // The request is taken before the first await, so one offered during this run is kept for the
    // next. Moving from an optional leaves it engaged, hence the reset.
    const std::optional<EntitlementRefreshRequest> request = std::move(m_refreshRequest);
    m_refreshRequest.reset();
    // A request made for another scope, session or tenant is dropped with a default result and no
    // reload.
    if (request && !request->scope.matches(m_scopeCounter, g, t)) {
        m_refreshResult = {};
        co_return;
    }
    if (m_n.clearSubscriptionInfo)
        m_n.clearSubscriptionInfo();
    const Future<AccountLoadResult> reload = reloadAccountData();
    const AccountLoadResult loaded = co_await reload;
    // Returning here leaves m_refreshResult as it was, so a result from the old tenant or session
    // is not recorded.
    if (!*alive || !shown() || sessionGeneration() != g || tenantId() != t)
        co_return;
    // For a request with generation 7, a loaded 6 falls short while 7 or 8 reaches it; a load
    // without a generation does not.
    const bool reached = !request || (loaded.generation && *loaded.generation >= request->generation);
    // Without a node loader the outcome stays at no nodes and failed, so the refresh cannot count
    // as successful.
    NodeLoadOutcome nodes { false, true };
    if (m_n.loadNodesForced) {
        const Future<NodeLoadOutcome> nodeLoad = m_n.loadNodesForced(t);
        nodes = co_await nodeLoad;
    }
    // The state is checked again because the node load also suspended. A refresh run without a
    // request ends here and records no result.
    if (!*alive || !shown() || sessionGeneration() != g || tenantId() != t || !request)
        co_return;
    m_refreshResult = EntitlementRefreshResult { loaded.generation, reached && loaded.complete && nodes.hasNodes && !nodes.failed };
}

Future<void> ShellAccountData::refreshOnResume()
{
    const Duration now = clock().monotonicNow();
    // More than 44,999,999 µs since the last one, i.e. 45 s or more in whole milliseconds.
    if (m_resumeRunning || (m_lastResume && now - *m_lastResume < std::chrono::seconds(45)))
        return Future<void>::ready();
    // Noted before the refresh runs, so a failed one also uses up the interval: after a start at
    // 100 s, a resume at 144 s does nothing and one at 145 s refreshes.
    m_lastResume = now;
    return toFuture(runResumeRefresh());
}

QCoro::Task<void> ShellAccountData::runResumeRefresh()
{
    const auto alive = m_alive;
    m_resumeRunning = true;
    std::exception_ptr failure;
    try {
        const Future<void> refresh = requestCoalescedRefresh();
        co_await refresh;
    } catch (...) {
        // Held until the running flag is cleared; otherwise a failure would block every later
        // resume refresh.
        failure = std::current_exception();
    }
    if (*alive)
        m_resumeRunning = false;
    if (failure)
        std::rethrow_exception(failure);
}

void ShellAccountData::onSubscriptionVersionChanged()
{
    if (!shown())
        return;
    if (m_n.appLog)
        m_n.appLog(QStringLiteral("[RootShell] subscription_version changed → proactive refresh (nodes + user data)"));
    spawn(requestCoalescedRefresh(), QStringLiteral("subscription version refresh"));
}

Future<void> ShellAccountData::refreshConfig()
{
    return toFuture(runRefreshConfig());
}

QCoro::Task<void> ShellAccountData::runRefreshConfig()
{
    const auto alive = m_alive;
    // A copy, so the callbacks stay usable across the awaits even if this object is destroyed.
    const RefreshActionHooks hooks = m_n.refreshAction;
    if (hooks.cancelAutoConnect)
        hooks.cancelAutoConnect();
    if (hooks.nodeLoadInFlight) {
        // Joining a running node load ends the action there: no configuration refresh, no account
        // reload and no toast.
        if (const std::optional<Future<void>> running = hooks.nodeLoadInFlight()) {
            const Future<void> done = *running;
            co_await done;
            co_return;
        }
    }
    // Set before the slower steps, so a second refresh during them can find a node load in flight
    // and join it.
    if (hooks.beginChainedNodeLoad)
        hooks.beginChainedNodeLoad();

    bool configFailed = false;
    QString configMessage;
    QString configTraceId;
    if (hooks.refreshTenantConfig) {
        std::exception_ptr failure;
        try {
            const Future<void> refresh = hooks.refreshTenantConfig();
            co_await refresh;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*alive)
            co_return;
        if (failure) {
            // A configuration failure does not stop the action. The account and nodes are still
            // loaded, and the failure only decides which toast is shown.
            configFailed = true;
            if (hooks.presentError)
                std::tie(configMessage, configTraceId) = hooks.presentError(failure, QStringLiteral("airport-config-refresh"));
            print(QStringLiteral("[RootShellNew] refreshConfig failed: ") + describeException(failure));
        }
    }
    if (m_n.clearSubscriptionInfo)
        m_n.clearSubscriptionInfo();
    const Future<AccountLoadResult> reload = reloadAccountData();
    co_await reload;
    if (!*alive)
        co_return;
    NodeRefreshOutcome nodes;
    if (hooks.loadNodesChained) {
        const Future<NodeRefreshOutcome> load = hooks.loadNodesChained();
        nodes = co_await load;
    }
    if (!*alive || !shown())
        co_return;
    if (configFailed || nodes.failed) {
        QString text;
        // The node load's message comes first, then the configuration's, then the generic text;
        // blank messages are passed over.
        if (nodes.error && !nodes.error->trimmed().isEmpty())
            text = *nodes.error;
        else if (!configMessage.trimmed().isEmpty())
            text = configMessage;
        else if (hooks.genericFailureText)
            text = hooks.genericFailureText();
        const QString traceId = nodes.traceId && !nodes.traceId->isEmpty() ? *nodes.traceId : configTraceId;
        if (!traceId.isEmpty())
            text += QStringLiteral("\n") + (hooks.traceIdLabel ? hooks.traceIdLabel() : QStringLiteral("Trace ID")) + QStringLiteral(": ")
                + traceId;
        if (hooks.showErrorToast)
            hooks.showErrorToast(text);
    } else if (hooks.showSuccessToast) {
        hooks.showSuccessToast(hooks.refreshSucceededText ? hooks.refreshSucceededText() : QString());
    }
}

void ShellAccountData::setCachedBaseline(std::optional<qint64> generation, qint64 sessionGeneration)
{
    m_cachedBaseline = CachedBaseline { generation, sessionGeneration };
}

void ShellAccountData::offerRefreshRequest(const EntitlementRefreshRequest& request)
{
    const bool active = request.accessState == EntitlementAccessState::active;
    // With an active request for 7 kept, 8 replaces it and 6 does not; another 7 replaces it only
    // if it is not active.
    if (!m_refreshRequest || request.generation > m_refreshRequest->generation
        || (request.generation == m_refreshRequest->generation && !active
            && m_refreshRequest->accessState == EntitlementAccessState::active))
        m_refreshRequest = request;
}

// Raising the load generation makes a load in flight fail isCurrent(). The figures and the last
// subscription are not cleared here.
void ShellAccountData::resetForAirportSwitch()
{
    ++m_scopeCounter;
    ++m_accountLoadGeneration;
    m_refreshRequest.reset();
    m_cachedBaseline.reset();
    m_refreshResult = {};
}
