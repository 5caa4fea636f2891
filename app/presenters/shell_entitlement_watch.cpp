#include "app/presenters/shell_entitlement_watch.h"

#include "app/api/airport_service.h"
#include "app/api/device_id_access.h"
#include "app/api/provider_api_selection.h"
#include "app/api/provider_core_access.h"
#include "app/auth/auth_gate.h"
#include "app/connection/connection_lifecycle.h"
#include "app/connection/connection_services.h"
#include "app/connection/tunnel.h"
#include "app/log/secure_logger.h"
#include "app/nodes/node_subscription_service.h"
#include "app/plans/entitlement_watch_config.h"
#include "app/plans/tarn_v2_core_api.h"
#include "app/presenters/shell_account_data.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/storage/session_cache.h"

QString ShellEntitlementWatch::validatorProbeEnvelope()
{
    const Json d { { "schema_version", 1 }, { "changed", false }, { "generation", 0 }, { "coalesced", false }, { "access_state", "active" },
        { "reason_code", nullptr }, { "snapshot_required", false } };
    return compactJsonText(Json { { "v", 2 }, { "c", 0 }, { "m", "" }, { "d", d } });
}

ShellEntitlementWatch::Neighbours ShellEntitlementWatch::productionNeighbours(ShellAccountData& account, std::shared_ptr<TarnV2CoreApi> api)
{
    Neighbours n;
    n.account = &account;
    n.api = std::move(api);
    n.sessionGeneration = [] { return qint64(SessionCache::instance().generation()); };
    n.tenantId = ShellAccountData::currentTenantOrDefault;
    n.watchRoutedAsV3Read = []() -> std::optional<bool> {
        try {
            const auto& config = AirportService::instance().config();
            const QueryRouteSelection route = QueryRouteSelection::select(config ? config->providerApiSelection : std::nullopt,
                QStringLiteral("user.entitlement.watch"), ShellAccountData::currentTenantOrDefault(),
                DeviceIdAccess::production().deviceId().value_or(QString()), QStringLiteral("v3-required"));
            return route.useV3Read;
        } catch (...) {
            return std::nullopt;
        }
    };
    n.validatorAccepts = [] {
        try {
            return ProviderApiSelection::checkResponse(
                       ProviderCoreAccess::production(), QStringLiteral("user.entitlement.watch"), false, 200, validatorProbeEnvelope())
                == ProviderV3ResponseDecision::accept;
        } catch (...) {
            return false;
        }
    };
    n.disconnect = [] { return ConnectionServices::tunnel().disconnect(); };
    n.isConnected = [] { return Future<bool>::ready(ConnectionServices::tunnel().isConnected()); };
    n.revokedCleanup = [](QString) { return toFuture(NodeSubscriptionService::instance().clearCache()); };
    n.isAuthInvalid = AuthGate::isAuthInvalidError;
    n.appLog = appLog;
    return n;
}

ShellEntitlementWatch::ShellEntitlementWatch(Neighbours neighbours, QObject* parent)
    : QObject(parent)
    , m_n(std::move(neighbours))
{
}

ShellEntitlementWatch::~ShellEntitlementWatch()
{
    *m_alive = false;
}

ConnectionLifecycle& ShellEntitlementWatch::lifecycle() const
{
    return m_n.lifecycle ? *m_n.lifecycle : ConnectionLifecycle::instance();
}

void ShellEntitlementWatch::log(const QString& line) const
{
    if (m_n.appLog)
        m_n.appLog(line);
}

void ShellEntitlementWatch::advanceTeardownGeneration()
{
    // Opening and closing a scope at once advances the generation and leaves no scope open.
    lifecycle().beginTeardown();
    lifecycle().endTeardown();
}

bool ShellEntitlementWatch::isCurrent(const EntitlementWatchScope& scope) const
{
    return (!m_n.isShown || m_n.isShown()) && m_n.account->scopeCounter() == scope.sequence
        && m_n.sessionGeneration() == scope.sessionGeneration && m_n.tenantId() == scope.tenantId;
}

EntitlementWatchTicket ShellEntitlementWatch::ticketFor(const EntitlementWatchScope& scope) const
{
    EntitlementWatchTicket ticket;
    ticket.allowed = isCurrent(scope) && lifecycle().activeTeardowns() == 0;
    ticket.sessionGeneration = scope.sessionGeneration;
    ticket.tenantId = scope.tenantId;
    ticket.authorityGeneration = lifecycle().generation();
    return ticket;
}

bool ShellEntitlementWatch::allows(const EntitlementWatchTicket& ticket) const
{
    return ticket.allows(m_n.sessionGeneration(), m_n.tenantId(), lifecycle().generation(), lifecycle().activeTeardowns());
}

void ShellEntitlementWatch::resetForAirportSwitch()
{
    advanceTeardownGeneration();
    if (m_watch)
        m_watch->reset();
    m_n.account->resetForAirportSwitch();
}

Future<EntitlementWatchTicket> ShellEntitlementWatch::startEntitlementWatch()
{
    return toFuture(start());
}

Future<EntitlementWatchTicket> ShellEntitlementWatch::restartEntitlementWatch()
{
    resetForAirportSwitch();
    if (m_n.isShown && !m_n.isShown())
        return Future<EntitlementWatchTicket>::ready(EntitlementWatchTicket::refusing());
    return startEntitlementWatch();
}

QCoro::Task<EntitlementWatchTicket> ShellEntitlementWatch::start()
{
    const auto alive = m_alive;
    if (m_n.isShown && !m_n.isShown())
        co_return EntitlementWatchTicket::refusing();
    const qint64 g = m_n.sessionGeneration();
    const QString t = m_n.tenantId();
    const EntitlementWatchScope scope { m_n.account->advanceScopeCounter(), g, t };
    const std::shared_ptr<TarnV2CoreApi> api = m_n.api;

    Json caps;
    std::exception_ptr failure;
    try {
        QCoro::Task<Json> call = api->fetchSystemCapabilities();
        caps = co_await std::move(call);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!*alive)
        co_return EntitlementWatchTicket::refusing();
    if (failure) {
        if (!isCurrent(scope))
            co_return EntitlementWatchTicket::refusing();
        if (m_n.isAuthInvalid && m_n.isAuthInvalid(failure)) {
            advanceTeardownGeneration();
            resetForAirportSwitch();
            if (m_n.onLogout)
                m_n.onLogout();
            co_return EntitlementWatchTicket::refusing();
        }
        log(QStringLiteral("[EntitlementWatch] Capability discovery failed; using legacy refresh signals: ") + describeException(failure));
        co_return ticketFor(scope);
    }
    if (!isCurrent(scope))
        co_return EntitlementWatchTicket::refusing();

    const std::optional<bool> v3Read = m_n.watchRoutedAsV3Read ? m_n.watchRoutedAsV3Read() : std::optional<bool>();
    const bool configured = EntitlementWatchConfig::parse(caps).has_value();
    const bool validated = m_n.validatorAccepts && m_n.validatorAccepts();
    if (!configured || !v3Read || (*v3Read && !validated))
        co_return ticketFor(scope);

    std::optional<qint64> baseline;
    const auto& cached = m_n.account->cachedBaseline();
    if (cached && cached->sessionGeneration == g && cached->generation) {
        baseline = cached->generation;
    } else {
        QString loadFailure;
        try {
            QCoro::Task<AccountSubscription> load = api->getSubscription();
            const AccountSubscription subscription = co_await std::move(load);
            if (!*alive || !isCurrent(scope))
                co_return EntitlementWatchTicket::refusing();
            m_n.account->setCachedBaseline(subscription.entitlementGeneration, g);
            baseline = subscription.entitlementGeneration;
        } catch (...) {
            loadFailure = describeException(std::current_exception());
        }
        if (!*alive)
            co_return EntitlementWatchTicket::refusing();
        if (!loadFailure.isEmpty()) {
            if (!isCurrent(scope))
                co_return EntitlementWatchTicket::refusing();
            log(QStringLiteral("[EntitlementWatch] Initial user.sub generation unavailable; watch will remain on the legacy refresh path: ")
                + loadFailure);
        }
    }

    if (!isCurrent(scope))
        co_return EntitlementWatchTicket::refusing();
    if (m_watch)
        m_watch->reset();
    m_watch = std::make_unique<EntitlementWatch>(hooksFor(scope), m_n.watch);
    m_watch->start(g, caps, baseline);
    if (isCurrent(scope))
        co_return ticketFor(scope);
    m_watch->reset();
    co_return EntitlementWatchTicket::refusing();
}

EntitlementWatch::Hooks ShellEntitlementWatch::hooksFor(const EntitlementWatchScope& scope)
{
    EntitlementWatch::Hooks hooks;
    const std::shared_ptr<TarnV2CoreApi> api = m_n.api;
    hooks.request = [api](qint64 after, qint64 waitMs) { return toFuture(api->watchEntitlement(after, waitMs)); };
    hooks.loadBaseline = [this, scope] { return toFuture(loadBaseline(scope)); };
    hooks.applySnapshot
        = [this, scope](qint64 generation, EntitlementAccessState state) { return toFuture(applySnapshot(scope, generation, state)); };
    hooks.revocationTeardown = [this, scope](const EntitlementWatchReply& reply) { return toFuture(revocationTeardown(scope, reply)); };
    hooks.onRevocationNoticed = [this, scope] {
        if (isCurrent(scope))
            advanceTeardownGeneration();
    };
    hooks.isSessionCurrent = [this](qint64 generation) { return m_n.sessionGeneration() == generation; };
    hooks.onSessionInvalid = [this, scope] { return toFuture(sessionInvalid(scope)); };
    hooks.log = [this](const QString& line) { log(line); };
    return hooks;
}

QCoro::Task<std::optional<qint64>> ShellEntitlementWatch::loadBaseline(EntitlementWatchScope scope)
{
    const auto alive = m_alive;
    if (!isCurrent(scope))
        co_return std::nullopt;
    const auto& cached = m_n.account->cachedBaseline();
    if (cached && cached->sessionGeneration == scope.sessionGeneration && cached->generation)
        co_return cached->generation;
    const std::shared_ptr<TarnV2CoreApi> api = m_n.api;
    QCoro::Task<AccountSubscription> load = api->getSubscription();
    const AccountSubscription subscription = co_await std::move(load);
    if (*alive && isCurrent(scope))
        m_n.account->setCachedBaseline(subscription.entitlementGeneration, scope.sessionGeneration);
    co_return subscription.entitlementGeneration;
}

QCoro::Task<EntitlementRefreshResult> ShellEntitlementWatch::applySnapshot(
    EntitlementWatchScope scope, qint64 generation, EntitlementAccessState state)
{
    const auto alive = m_alive;
    if (!isCurrent(scope))
        co_return EntitlementRefreshResult {};
    m_n.account->offerRefreshRequest(EntitlementRefreshRequest { generation, state, scope });
    const Future<void> refresh = m_n.account->requestCoalescedRefresh();
    co_await refresh;
    if (!*alive)
        co_return EntitlementRefreshResult {};
    co_return EntitlementRefreshResult(m_n.account->refreshResult());
}

QCoro::Task<void> ShellEntitlementWatch::revocationTeardown(EntitlementWatchScope scope, EntitlementWatchReply reply)
{
    const auto alive = m_alive;
    if (!isCurrent(scope))
        co_return;
    QString statusText = QStringLiteral("Access revoked: ") + entitlementAccessStateName(reply.accessState);
    if (reply.reasonCode)
        statusText += QStringLiteral(" (") + *reply.reasonCode + QStringLiteral(")");
    auto cleanup = [this, alive, statusText]() -> Future<void> {
        if (!*alive || !m_n.revokedCleanup)
            return Future<void>::ready();
        return m_n.revokedCleanup(statusText);
    };
    Clock& clock = m_n.watch.clock ? *m_n.watch.clock : Clock::instance();
    QCoro::Task<TeardownReport> teardown = runBoundedTeardown(lifecycle(), m_n.disconnect, m_n.isConnected, cleanup, clock);
    const TeardownReport report = co_await std::move(teardown);
    if (!*alive)
        co_return;
    if (report.error || report.stillConnected)
        log(QStringLiteral("[EntitlementWatch] Revocation teardown incomplete: error=") + report.error.value_or(QStringLiteral("null"))
            + QStringLiteral(", stillConnected=") + (report.stillConnected ? QStringLiteral("true") : QStringLiteral("false")));
}

QCoro::Task<void> ShellEntitlementWatch::sessionInvalid(EntitlementWatchScope scope)
{
    if (!isCurrent(scope))
        co_return;
    advanceTeardownGeneration();
    resetForAirportSwitch();
    if (m_n.onLogout)
        m_n.onLogout();
}

QCoro::Task<ShellEntitlementWatch::TeardownReport> ShellEntitlementWatch::runBoundedTeardown(ConnectionLifecycle& lifecycle,
    std::function<Future<bool>()> disconnect, std::function<Future<bool>()> isConnected, std::function<Future<void>()> cleanup,
    Clock& clock)
{
    lifecycle.beginTeardown();
    TeardownReport report;
    try {
        const Future<bool> disconnecting = withTimeout(disconnect ? disconnect() : Future<bool>::ready(true), kTeardownStepLimit, clock);
        co_await disconnecting;
        const Future<bool> asking = withTimeout(isConnected ? isConnected() : Future<bool>::ready(false), kTeardownStepLimit, clock);
        report.stillConnected = co_await asking;
    } catch (...) {
        report.error = describeException(std::current_exception());
        report.stillConnected = true;
    }
    std::exception_ptr cleanupFailure;
    try {
        const Future<void> cleaning = cleanup ? cleanup() : Future<void>::ready();
        co_await cleaning;
    } catch (...) {
        cleanupFailure = std::current_exception();
    }
    lifecycle.endTeardown();
    if (cleanupFailure)
        std::rethrow_exception(cleanupFailure);
    co_return report;
}
