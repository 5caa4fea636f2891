#include "app/presenters/root_shell_state.h"

#include "app/api/airport_service.h"
#include "app/api/deployment_values.h"
#include "app/auth/auth_gate.h"
#include "app/connection/connection_lifecycle.h"
#include "app/connection/connection_mixin.h"
#include "app/connection/connection_services.h"
#include "app/connection/tunnel.h"
#include "app/connection/tunnel_adoption.h"
#include "app/core/kiln_core_service.h"
#include "app/core/routing_capability.h"
#include "app/egress/entry_pool.h"
#include "app/log/breadcrumbs.h"
#include "app/log/secure_logger.h"
#include "app/plans/entitlement_watch_ticket.h"
#include "app/platform/window_manager.h"
#include "app/presenters/connection_flow_wiring.h"
#include "app/presenters/root_shell_startup.h"
#include "app/presenters/shell_account_data.h"
#include "app/presenters/shell_connection_presenter.h"
#include "app/presenters/shell_entitlement_watch.h"
#include "app/presenters/shell_navigation.h"
#include "app/presenters/shell_node_actions.h"
#include "app/presenters/shell_node_list.h"
#include "app/presenters/shell_tunnel_status_screen.h"
#include "app/presenters/update_check_schedule.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rules/route_mode_controller.h"
#include "app/routing/rules/routing_rules.h"
#include "app/routing/rules/tun_rule_routing_gate.h"
#include "app/runtime/app_error.h"
#include "app/runtime/settled.h"
#include "app/runtime/spawn.h"
#include "app/startup/desktop/app_runtime_info.h"
#include "app/startup/desktop/tray_quit_coordinator.h"
#include "app/startup/desktop/tray_service.h"
#include "app/startup/desktop/update_service.h"
#include "app/storage/session_cache.h"
#include "app/storage/settings_service.h"
#include "app/support/page_data_preloads.h"

namespace {

QCoro::Task<void> refreshRuleSubscriptionsQuietly(QString failureLine)
{
    try {
        co_await RuleSubscriptions::instance().ensureLoaded();
        co_await RuleSubscriptions::instance().refresh();
    } catch (...) {
        appLog(failureLine + describeException(std::current_exception()));
    }
}

QCoro::Task<std::optional<UpdateInfo>> checkForUpdate()
{
    co_return co_await UpdateService::instance().checkUpdate();
}

} // namespace

RootShellState::RootShellState(Inputs inputs, ScreenHooks hooks, Services services, QObject* parent)
    : QObject(parent)
    , m_inputs(std::move(inputs))
    , m_hooks(std::move(hooks))
    , m_services(services)
{
    if (!m_services.settings)
        m_services.settings = &SettingsService::instance();
    if (!m_services.core)
        m_services.core = &KilnCoreService::instance();
    if (!m_services.disconnect)
        m_services.disconnect = [this] { return (m_services.tunnel ? *m_services.tunnel : ConnectionServices::tunnel()).disconnect(); };
    if (!m_services.airport)
        m_services.airport = &AirportService::instance();
    if (!m_services.windowManager)
        m_services.windowManager = WindowManager::instance();
    m_windowManager = m_services.windowManager;

    m_routeMode = std::make_unique<RouteModeController>(*m_services.settings, [this] { return tunRuleModeUnsupported(); });

    ShellNavigation::Neighbours nav;
    nav.clock = m_services.clock;
    nav.breadcrumb = [](const QString& category, const QString& message) { Breadcrumbs::instance().add(category, message); };
    // After a purchase the account figures (and so the plan rows of the pages) load again; the
    // account data is made below, and the navigation is this object's child.
    nav.reloadAccountData = [this] {
        if (m_account)
            spawn(m_account->reloadAccountData(), QStringLiteral("account data reload"));
    };
    nav.requestCoalescedRefresh = [this] { return m_account ? m_account->requestCoalescedRefresh() : Future<void>::ready(); };
    m_navigation = new ShellNavigation(std::move(nav), this);
    connect(m_navigation, &ShellNavigation::changed, this, &RootShellState::changed);

    ShellPageActions::Neighbours actions;
    actions.clock = m_services.clock;
    actions.settings = m_services.settings;
    actions.routeMode = m_routeMode.get();
    actions.tunRuleModeUnsupported = [this] { return tunRuleModeUnsupported(); };
    actions.text = m_hooks.text;
    actions.languageChangedText = m_hooks.languageChangedText;
    actions.toast = m_hooks.toast;
    actions.rebuild = [this] { emit changed(); };
    actions.status = [this] { return status(); };
    actions.busy = [this] { return busy(); };
    actions.disconnect = [this] { return m_services.disconnect(); };
    actions.currentNode = [this] { return m_nodeList->currentNode(); };
    actions.connectNode = [this](ServerNode node, bool isExplicit) { return m_mixin->connectNode(std::move(node), isExplicit); };
    actions.stopStatsTicker = [this] { m_presenter->stopStatsTicker(); };
    // Disconnected with the text, the transition noted now.
    actions.presentDisconnected = [this](const QString& text) {
        m_presenter->presentKillSwitchRefusal(text);
        m_presenter->noteTransition();
    };
    actions.setNodeFilter = [this](const QString& text) {
        m_nodeFilter = text;
        emit changed();
    };
    actions.documentUrl = [this](ShellPageActions::Document document) { return brandingUrl(document); };
    actions.launchUrl = m_hooks.launchUrl;
    actions.consoleLine = [](const QString& line) { consolePrint(line); };
    actions.resetForAirportSwitch = [this] { m_startup->resetForAirportSwitch(); };
    actions.onLogout = [this] {
        if (m_inputs.onLogout)
            m_inputs.onLogout();
    };
    m_actions = new ShellPageActions(std::move(actions), this);

    UpdateCheckSchedule::Neighbours updates;
    updates.clock = m_services.clock;
    updates.checkUpdate = [] { return toFuture(checkForUpdate()); };
    updates.lastSkipMs = [this] { return m_services.settings->readInt(QStringLiteral("update_last_skip_time")).value_or(0); };
    updates.showPrompt = m_hooks.showUpdatePrompt;
    updates.showUpToDate = m_hooks.showUpToDate;
    m_updates = new UpdateCheckSchedule(std::move(updates), this);

    wireAccount();
    wireConnection();
    wireStartup();
}

void RootShellState::wireAccount()
{
    const QPointer<RootShellState> self(this);
    ShellAccountData::Neighbours account = ShellAccountData::productionNeighbours();
    account.isShown = [self] { return bool(self); };
    account.noSubscriptionText = m_hooks.noSubscriptionText;
    // The account's forced node reload goes through the shell's node list (made next).
    account.loadNodesForced = [self](QString tenant) -> Future<ShellAccountData::NodeLoadOutcome> {
        if (!self)
            return Future<ShellAccountData::NodeLoadOutcome>::ready(ShellAccountData::NodeLoadOutcome {});
        Completer<ShellAccountData::NodeLoadOutcome> done;
        const Future<NodeLoadResult> load = self->m_nodeList->loadNodes(true, tenant);
        load.onReady([load, done]() mutable {
            if (load.hasError())
                done.complete(ShellAccountData::NodeLoadOutcome { false, true });
            else
                done.complete(ShellAccountData::NodeLoadOutcome { load.result().hasNodes, load.result().failed });
        });
        return done.future();
    };
    account.clock = m_services.clock;
    m_account = new ShellAccountData(account, this);
    connect(m_account, &ShellAccountData::changed, this, &RootShellState::changed);

    ShellEntitlementWatch::Neighbours watch;
    watch.account = m_account;
    watch.api = account.api;
    watch.isShown = [self] { return bool(self); };
    watch.sessionGeneration = [] { return qint64(SessionCache::instance().generation()); };
    watch.tenantId = account.tenantId;
    watch.disconnect = [this] { return m_services.disconnect(); };
    watch.isConnected = [this] { return Future<bool>::ready(m_services.core->connected()); };
    watch.onLogout = [self] {
        if (self && self->m_inputs.onLogout)
            self->m_inputs.onLogout();
    };
    watch.isAuthInvalid = [](const std::exception_ptr& error) { return AuthGate::isAuthInvalidError(error); };
    watch.appLog = [](const QString& line) { appLog(line); };
    watch.watch.clock = m_services.clock;
    watch.watch.isAuthInvalid = watch.isAuthInvalid;
    m_entitlement = new ShellEntitlementWatch(std::move(watch), this);
}

void RootShellState::wireConnection()
{
    const QPointer<RootShellState> self(this);
    const ShellTexts& texts = m_hooks.shellTexts;

    ShellNodeList::Neighbours list = ShellNodeList::Neighbours::forProcess();
    list.clock = m_services.clock;
    list.requestCoalescedRefresh = [self] {
        if (self)
            self->m_account->markRefreshRequested();
    };
    list.onLogout = [self] {
        if (self && self->m_inputs.onLogout)
            self->m_inputs.onLogout();
    };
    list.presentRevoked = [self](const QString& text) {
        if (self)
            self->m_presenter->presentError(text);
    };
    m_nodeList = new ShellNodeList(texts, std::move(list), this);
    connect(m_nodeList, &ShellNodeList::changed, this, &RootShellState::changed);

    ShellConnectionPresenter::Neighbours presenter = ShellConnectionPresenter::Neighbours::forProcess();
    presenter.clock = m_services.clock;
    presenter.account = [self] {
        ShellAccountFigures figures;
        if (!self)
            return figures;
        const AccountFigures& account = self->m_account->figures();
        figures.userLoaded = account.userLoaded;
        figures.planId = account.planId.value_or(0);
        figures.planActive = account.planActive;
        figures.totalGb = account.totalGb;
        figures.usedGb = account.usedGb;
        return figures;
    };
    presenter.reloadAccountData = [self] {
        if (self)
            spawn(self->m_account->reloadAccountData(), QStringLiteral("account data reload"));
    };
    presenter.routeMode = [self] { return self ? self->m_routeMode->mode() : RouteMode::rule; };
    presenter.adoptRouteMode = [self](RouteMode mode) {
        if (self)
            spawn(self->m_routeMode->select(mode), QStringLiteral("route mode adoption"));
    };
    m_presenter = new ShellConnectionPresenter(*m_nodeList, texts, std::move(presenter), this);
    connect(m_presenter, &ShellConnectionPresenter::changed, this, &RootShellState::changed);

    m_mixin = std::make_unique<ConnectionMixin>(*m_presenter, processConnectionMixinNeighbours());

    ShellNodeActions::Neighbours actions = ShellNodeActions::Neighbours::forProcess();
    actions.clock = m_services.clock;
    actions.restoreRouteMode = [self](std::optional<RouteMode> mode) {
        if (!self)
            return;
        if (mode)
            spawn(self->m_routeMode->select(*mode), QStringLiteral("route mode restore"));
        else
            self->m_routeMode->load();
    };
    m_nodeActions = new ShellNodeActions(*m_nodeList, *m_presenter, *m_mixin, texts, std::move(actions), this);
    connect(m_nodeActions, &ShellNodeActions::changed, this, &RootShellState::changed);
}

RootShellState::~RootShellState()
{
    // Disposal, in this order: the tenant reset (it stops the entitlement watch), the
    // timers and subscriptions (children and receivers go with this object), the tunnel's
    // teardown started without waiting, then the window listener.
    delete m_adoption;
    m_presenter->setShown(false);
    m_nodeList->setShown(false);
    m_nodeActions->setShown(false);
    // A connect attempt resumes into the connection flow and the objects it presents through
    // after its waits: they stay until it has settled.
    const Future<void> idle = m_mixin->whenIdle();
    if (!idle.isReady()) {
        const QList<QObject*> parts { m_nodeActions, m_presenter, m_nodeList };
        for (QObject* part : parts)
            part->setParent(nullptr);
        std::shared_ptr<ConnectionMixin> mixin(std::move(m_mixin));
        idle.onReady([parts, mixin] {
            for (QObject* part : parts)
                delete part;
        });
    }
    m_startup->resetForAirportSwitch();
    // Work still in flight finds the watch gone.
    delete m_entitlement;
    m_entitlement = nullptr;
    QObject::disconnect(m_services.core, nullptr, this, nullptr);
    QObject::disconnect(m_services.airport, nullptr, this, nullptr);
    if (m_tunRuleGate)
        delete m_tunRuleGate.data();
    Future<bool> down = m_services.disconnect();
    down.onReady([down] { (void)down.hasError(); }); // a failure here is ignored
    // The window manager may already be gone when the whole window is torn down.
    if (m_windowManager)
        QObject::disconnect(m_windowManager, nullptr, this, nullptr);
}

Clock& RootShellState::clock() const
{
    return m_services.clock ? *m_services.clock : Clock::instance();
}

void RootShellState::wireStartup()
{
    RootShellStartup::Steps s;
    s.clock = m_services.clock;
    s.appLog = [](const QString& line) { appLog(line); };
    s.consoleLine = [](const QString& line) { consolePrint(line); };
    s.advanceTeardownGeneration = [] {
        // The lifecycle counts scopes; an empty scope advances its generation alone.
        ConnectionLifecycle& lifecycle = ConnectionLifecycle::instance();
        lifecycle.beginTeardown();
        lifecycle.endTeardown();
    };
    s.currentTenant = [this] {
        const QString id = m_services.airport->airportId().trimmed();
        return id.isEmpty() ? DeploymentValues::defaultAirportId() : id;
    };
    s.sessionGeneration = [] { return SessionCache::instance().generation(); };
    s.startRuntimeInfoLoad = [] { spawn(AppRuntimeInfo::instance().load(), QStringLiteral("runtime info")); };
    s.runtimeInfoLoaded = [] { return AppRuntimeInfo::instance().load(); };
    s.subscribeConfigChanges = [this] {
        connect(m_services.airport, &AirportService::configChanged, this, [this](const AirportConfig& config) {
            const QString id = config.airportId.trimmed();
            m_startup->onServiceConfigApplied(id.isEmpty() ? DeploymentValues::defaultAirportId() : id);
        });
    };
    s.createTunRuleGate = [this] {
        const QPointer<RootShellState> self(this);
        auto* gate = new TunRuleRoutingGate(
            [this] {
                return Future<bool>::ready(RoutingCapability::parse(m_services.core->kernelCapabilities(true)).tunRuleRoutingSupported);
            },
            [self](bool) {
                if (self)
                    emit self->changed();
            },
            clock());
        gate->setParent(this);
        gate->watch(m_services.core, &KilnCoreService::connectedChanged);
        m_tunRuleGate = gate;
    };
    s.desktopNetworkRecovery = [this] { return m_services.core->recoverDesktopNetworkState(); };
    s.cleanupPending = [this] { return m_services.core->cleanupPending(); };
    s.coreLastError = [this] { return m_services.core->lastError(); };
    s.initTray = [this] {
        if (!m_services.tray)
            return;
        const QPointer<RootShellState> self(this);
        TrayQuitCoordinator* quit = m_services.quit;
        const QPointer<WindowManager> window = m_services.windowManager;
        m_services.tray->init(
            [quit] {
                if (quit)
                    quit->quit();
            },
            [window] {
                if (!window)
                    return;
                if (window->isMinimized())
                    window->show();
                window->show();
                window->focus();
            },
            true,
            [self] {
                if (self)
                    self->toggleConnection();
            },
            [self] {
                if (self)
                    self->toggleConnection();
            });
        updateTrayLabels();
    };
    s.updateTrayLabels = [this] { updateTrayLabels(); };
    s.scheduleUpdateChecks = [this] { m_updates->start(); };
    s.listenToWindow = [this] { m_windowListening = m_services.windowManager != nullptr; };
    s.preventWindowClose = [this] {
        if (m_services.windowManager)
            m_services.windowManager->setPreventClose(true);
    };
    s.settingsInit = [this] { return m_services.settings->init(); };
    s.probeTunRuleGate = [this]() -> Future<void> {
        if (!m_tunRuleGate)
            return Future<void>::ready();
        return settled(m_tunRuleGate->probeNow());
    };
    s.reloadRouteMode = [this] { m_routeMode->load(); };
    s.startRoutingRules = [] {
        RoutingRules& rules = RoutingRules::instance();
        spawn(rules.refresh(true), QStringLiteral("routing rules refresh"));
    };
    s.resetRoutingRules = [] {
        RoutingRules::instance().resetForTenant();
        spawn(RoutingRules::instance().refresh(true), QStringLiteral("routing rules refresh"));
    };
    s.refreshRuleSubscriptions = [] {
        return toFuture(
            refreshRuleSubscriptionsQuietly(QStringLiteral("[RootShell] rule subscription bootstrap refresh silently failed: ")));
    };
    s.resetRuleSubscriptions = [] { RuleSubscriptions::instance().rekeyForTenant(); };
    s.rebuild = [this] { emit changed(); };
    s.reloadAccountData = [this] { return settled(m_account->reloadAccountData()); };
    s.preloadInvite = [] { return toFuture(PageDataPreloads::inviteInfo()); };
    s.preloadNotices = [] { return toFuture(PageDataPreloads::notices()); };
    s.startEntitlementWatch = [this]() -> Future<bool> {
        Completer<bool> done;
        const Future<EntitlementWatchTicket> started = m_entitlement->startEntitlementWatch();
        const QPointer<RootShellState> self(this);
        started.onReady([self, started, done]() mutable {
            if (!self || started.hasError()) {
                done.complete(false);
                return;
            }
            self->m_lastTicket = std::make_shared<EntitlementWatchTicket>(started.result());
            done.complete(self->m_entitlement->allows(*self->m_lastTicket));
        });
        return done.future();
    };
    s.restartEntitlementWatch = [this] { spawn(m_entitlement->restartEntitlementWatch(), QStringLiteral("entitlement watch restart")); };
    // The watch's part of the tenant reset also advances the account's scope and load
    // generation and clears its refresh request, baseline and result.
    s.resetEntitlementWatch = [this] { m_entitlement->resetForAirportSwitch(); };
    s.loadNodes = [this](bool force, QString tenant) -> Future<RootShellStartup::NodeLoadOutcome> {
        Completer<RootShellStartup::NodeLoadOutcome> done;
        const Future<NodeLoadResult> load = m_nodeList->loadNodes(force, tenant);
        load.onReady(
            [load, done]() mutable { done.complete(RootShellStartup::NodeLoadOutcome { load.hasError() || load.result().failed }); });
        return done.future();
    };
    s.nodeListEmpty = [this] { return !m_nodeList->nodes() || m_nodeList->nodes()->isEmpty(); };
    s.restorePendingTunReconnect = [this]() -> Future<void> {
        const std::shared_ptr<EntitlementWatchTicket> ticket = m_lastTicket;
        const QPointer<RootShellState> self(this);
        return settled(m_nodeActions->restorePendingTunReconnect(
            [self, ticket] { return self && ticket && self->m_entitlement && self->m_entitlement->allows(*ticket); }));
    };
    // The adoption follows the stream (subscribeTunnelRunning); a cleanup already pending shows at once.
    s.subscribeCleanupPending = [this] {
        if (m_services.core->cleanupPending())
            m_presenter->updateTransitionPresentation(true);
    };
    wireTunnelAdoption();
    // The adoption follows the cleanup-pending, connecting and connected streams.
    s.subscribeTunnelRunning = [this] { m_adoption->attachStreams(); };
    s.syncWithRunningTunnel = [this] { return m_adoption->checkInitialTunnelStatus(); };
    s.setEntryPoolTunnelActive = [](bool active) { EntryPool::instance().setTunnelActive(active); };
    s.runStartupEgressRecovery = [this]() -> Future<bool> {
        if (!m_services.startupEgressRecovery)
            return Future<bool>::ready(true);
        return m_services.startupEgressRecovery(m_nodeList->nodes().value_or(QList<ServerNode> {}));
    };
    s.entryPoolResumed = [] { EntryPool::instance().onAppResumed(); };
    s.entryPoolNetworkChanged = [] { EntryPool::instance().onNetworkChanged(); };
    m_startup = new RootShellStartup(std::move(s), this);
}

void RootShellState::wireTunnelAdoption()
{
    const ShellTexts texts = m_hooks.shellTexts;
    m_tunnelScreen = std::make_unique<ShellTunnelStatusScreen>(*m_presenter, *m_nodeList, [texts] {
        if (!texts.text)
            return TunnelStatusScreen::Texts {};
        return TunnelStatusScreen::Texts { texts.text(ShellText::connected), texts.text(ShellText::disconnected),
            texts.text(ShellText::connecting), texts.text(ShellText::connectionLostTitle), texts.text(ShellText::connectionLostBody) };
    });
    TunnelAdoption::Neighbours n = processTunnelAdoptionNeighbours();
    KilnCoreService* core = m_services.core;
    Tunnel* tunnel = m_services.tunnel ? m_services.tunnel : &ConnectionServices::tunnel();
    n.core = core;
    n.recoverDesktopNetworkState = [tunnel] { return tunnel->recoverDesktopNetworkState(); };
    n.isConnected = [tunnel] { return Future<bool>::ready(tunnel->isConnected()); };
    n.isBusy = [tunnel] { return tunnel->isBusy(); };
    n.cleanupPending = [core] { return core->cleanupPending(); };
    n.coreConnecting = [core] { return core->connecting(); };
    n.lastError = [core] { return core->lastError(); };
    const QPointer<WindowManager> window = m_services.windowManager;
    n.windowVisible = [window] {
        if (!window)
            throw AppError(QStringLiteral("window_unavailable"), QStringLiteral("no main window"));
        return window->isVisible();
    };
    n.clock = m_services.clock ? m_services.clock : &Clock::instance();
    m_adoption = new TunnelAdoption(*m_tunnelScreen, std::move(n), this);
}

void RootShellState::start()
{
    m_startup->start();
}

void RootShellState::setInputs(Inputs inputs)
{
    m_inputs = std::move(inputs);
    emit inputsChanged();
}

bool RootShellState::tunRuleModeUnsupported() const
{
    if (m_services.settings->tunnelMode() != TunnelMode::tun)
        return false;
    if (!m_tunRuleGate)
        return true;
    m_tunRuleGate->refreshIfStale();
    return !m_tunRuleGate->supported();
}

ShellStatus RootShellState::status() const
{
    return m_presenter->status();
}

QString RootShellState::statusText() const
{
    return m_presenter->statusText();
}

bool RootShellState::busy() const
{
    return m_presenter->busy();
}

bool RootShellState::cleanupPending() const
{
    return m_services.core->cleanupPending();
}

void RootShellState::toggleConnection()
{
    spawn(m_mixin->toggleConnection(), QStringLiteral("connection toggle"));
}

HomePageInputs RootShellState::homePageInputs() const
{
    HomePageInputs inputs;
    inputs.connection = m_presenter->homeConnectionState();

    HomeNodeState& nodes = inputs.nodes;
    nodes.nodes = m_nodeList->nodes();
    nodes.selectedNode = m_nodeActions->switchingTo() ? m_nodeActions->switchingTo() : m_nodeList->currentNode();
    nodes.refreshingNodes = m_nodeList->nodesLoading();
    nodes.nodeLoadFailed = m_nodeList->nodeLoadFailed();
    nodes.nodeLoadError = m_nodeList->nodeLoadError();
    nodes.nodeLoadTraceId = m_nodeList->nodeLoadTraceId();
    nodes.latencyTestRunning = m_nodeActions->latencyTestRunning();
    nodes.searchQuery = m_nodeFilter;
    nodes.favoriteNodeNames = m_services.settings->favoriteNodes();
    nodes.routeMode = m_routeMode->mode();
    nodes.ruleModeAvailable = !tunRuleModeUnsupported();

    const AccountFigures& account = m_account->figures();
    HomeSubscriptionSummary& plan = inputs.subscription;
    plan.expiryDateText = account.expiryText;
    plan.totalTrafficGiB = account.totalGb;
    plan.usedTrafficGiB = account.usedGb;
    plan.planId = account.planId.value_or(0);
    plan.planActive = account.planActive;

    const QPointer<RootShellState> self(const_cast<RootShellState*>(this));
    HomeActions& actions = inputs.actions;
    actions.toggleConnection = [self] {
        if (self)
            self->toggleConnection();
    };
    actions.selectNode = [self](const ServerNode& node) {
        if (self)
            spawn(self->m_nodeActions->selectNode(node), QStringLiteral("node choice"));
    };
    // The page actions store the choice, rebuild the page and reconnect a running tunnel.
    actions.setRouteMode = [self](RouteMode mode) {
        if (self)
            self->m_actions->setRouteMode(mode);
    };
    actions.refreshNodes = [self] {
        if (self)
            spawn(self->m_nodeList->loadNodes(true), QStringLiteral("node refresh"));
    };
    actions.testLatency = [self] {
        if (self)
            spawn(self->m_nodeActions->testLatency(), QStringLiteral("latency test"));
    };
    actions.setSearchQuery = [self](const QString& text) {
        if (self) {
            self->m_nodeFilter = text;
            emit self->changed();
        }
    };
    actions.smartConnect = [self] {
        if (self)
            spawn(self->m_nodeActions->smartConnect(), QStringLiteral("smart connect"));
    };
    actions.toggleFavorite = [self](const QString& name) {
        if (self)
            spawn(self->m_nodeActions->toggleFavorite(name), QStringLiteral("favourite toggle"));
    };
    // The compact layout's only way to the connection history.
    inputs.openHistory = [self] {
        if (self)
            self->m_navigation->openConnectionHistory();
    };
    if (m_services.ruleSubscriptionsAvailable && m_services.ruleSubscriptionsAvailable()) {
        inputs.openRoutingRules = [self] {
            if (self)
                self->m_navigation->openRuleSubscriptions();
        };
    }
    return inputs;
}

bool RootShellState::customerServiceEnabled() const
{
    const auto& config = m_services.airport->config();
    return config && config->features.csEnabled;
}

QString RootShellState::brandingUrl(ShellPageActions::Document document) const
{
    static const char* const keys[] = { "help_url", "terms_url", "privacy_url" };
    const auto& config = m_services.airport->config();
    if (!config)
        return QString();
    return config->branding.links.value(QLatin1String(keys[static_cast<int>(document)])).trimmed();
}

QString RootShellState::appName() const
{
    const auto& config = m_services.airport->config();
    return config ? config->branding.appName : QStringLiteral("velmora");
}

void RootShellState::updateTrayLabels()
{
    if (!m_services.tray)
        return;
    TrayService::Labels labels;
    const QStringList texts = m_hooks.trayTexts ? m_hooks.trayTexts() : QStringList();
    if (texts.size() == 5) {
        labels.connect = texts[0];
        labels.connected = texts[1];
        labels.disconnect = texts[2];
        labels.disconnected = texts[3];
        labels.quit = texts[4];
    }
    labels.show = appName();
    m_services.tray->setLabels(labels);
}

void RootShellState::toggleTheme(bool lightInEffect)
{
    spawn(m_services.settings->setThemeMode(lightInEffect ? AppThemeMode::dark : AppThemeMode::light), QStringLiteral("theme toggle"));
}

void RootShellState::logout()
{
    m_actions->logout();
}

void RootShellState::reloadConfig()
{
    if (m_inputs.onReloadConfig)
        m_inputs.onReloadConfig();
}
