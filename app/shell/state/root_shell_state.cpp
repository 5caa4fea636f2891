#include "app/shell/state/root_shell_state.h"

#include "app/api/airport_service.h"
#include "app/api/deployment_values.h"
#include "app/connection/connection_lifecycle.h"
#include "app/connection/connection_services.h"
#include "app/connection/tunnel.h"
#include "app/core/kiln_core_service.h"
#include "app/core/routing_capability.h"
#include "app/diagnostics/breadcrumbs.h"
#include "app/diagnostics/secure_logger.h"
#include "app/platform/window_manager.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rules/route_mode_controller.h"
#include "app/routing/rules/routing_rules.h"
#include "app/routing/rules/tun_rule_routing_gate.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/shell/state/root_shell_startup.h"
#include "app/shell/state/shell_navigation.h"
#include "app/shell/state/update_check_schedule.h"
#include "app/startup/app_runtime_info.h"
#include "app/startup/tray_quit_coordinator.h"
#include "app/startup/tray_service.h"
#include "app/startup/update_service.h"
#include "app/storage/session_cache.h"
#include "app/storage/settings_service.h"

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
    m_navigation = new ShellNavigation(std::move(nav), this);
    connect(m_navigation, &ShellNavigation::changed, this, &RootShellState::changed);

    ShellPageActions::Neighbours actions;
    actions.clock = m_services.clock;
    actions.settings = m_services.settings;
    actions.routeMode = m_routeMode.get();
    actions.tunRuleModeUnsupported = [this] { return tunRuleModeUnsupported(); };
    actions.text = m_hooks.text;
    actions.toast = m_hooks.toast;
    actions.rebuild = [this] { emit changed(); };
    actions.status = [this] { return status(); };
    actions.busy = [this] { return busy(); };
    actions.disconnect = [this] { return m_services.disconnect(); };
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

    wireStartup();
}

RootShellState::~RootShellState()
{
    // Disposal, in this order: the tenant reset (it stops the entitlement watch), the
    // timers and subscriptions (children and receivers go with this object), the tunnel's
    // teardown started without waiting, then the window listener.
    m_startup->resetForAirportSwitch();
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
    s.subscribeCleanupPending
        = [this] { connect(m_services.core, &KilnCoreService::cleanupPendingChanged, this, [this](bool) { emit changed(); }); };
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
        Completer<void> done;
        m_tunRuleGate->probeNow().onReady([done]() mutable { done.complete(); });
        return done.future();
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
    m_startup = new RootShellStartup(std::move(s), this);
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
    if (m_services.core->cleanupPending())
        return ShellStatus::disconnecting;
    if (m_services.core->connected())
        return ShellStatus::connected;
    if (m_services.core->connecting())
        return ShellStatus::connecting;
    return ShellStatus::disconnected;
}

QString RootShellState::statusText() const
{
    return QString();
}

bool RootShellState::busy() const
{
    return m_services.core->connecting();
}

bool RootShellState::cleanupPending() const
{
    return m_services.core->cleanupPending();
}

void RootShellState::toggleConnection() { }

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
