#include "app/startup/widgets/application_view.h"

#include "app/api/airport_service.h"
#include "app/auth/auth_neighbours.h"
#include "app/auth/screens/auth_gate_host.h"
#include "app/auth/screens/auth_screen.h"
#include "app/bundles/bundle_runtime.h"
#include "app/bundles/screens/kill_switch_notice_texts.h"
#include "app/connection/connection_services.h"
#include "app/core/core_host.h"
#include "app/core/core_startup.h"
#include "app/core/kiln_core_service.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/egress/entry_pool.h"
#include "app/egress/own_sources/user_subscription_service.h"
#include "app/log/secure_logger.h"
#include "app/plans/plan_order_fence.h"
#include "app/presenters/airport_branding_source.h"
#include "app/presenters/bundle_kill_switch_source.h"
#include "app/presenters/kiln_core_state_source.h"
#include "app/presenters/settings_service_source.h"
#include "app/runtime/app_error.h"
#include "app/runtime/clock.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/boot_splash.h"
#include "app/shell/layers/kill_switch_banner_host.h"
#include "app/shell/root/root_app.h"
#include "app/shell/root/root_shell_factory.h"
#include "app/startup/desktop/tray_service.h"
#include "app/startup/desktop/update_service.h"
#include "app/startup/http_overrides_stage.h"
#include "app/startup/post_first_frame_maintenance.h"
#include "app/startup/screens/update_dialog.h"
#include "app/startup/security_initializer.h"
#include "app/startup/startup_error_guard.h"
#include "app/startup/startup_prerequisites.h"
#include "app/startup/startup_tracer.h"
#include "app/startup/ui_visibility_tracker.h"
#include "app/startup/widgets/desktop_lifecycle.h"
#include "app/startup/widgets/desktop_title_bar.h"
#include "app/startup/widgets/startup_diagnostics_hooks.h"
#include "app/startup/widgets/startup_gate_view.h"
#include "app/startup/widgets/tracker_visibility_source.h"
#include "app/storage/settings_service.h"
#include "app/support/cs_chat_cache.h"
#include "app/transport/http_overrides.h"

#include <QEvent>
#include <QPixmapCache>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// Tells the title bar whether the boot splash, dark in both themes, lies below it.
class SplashWatcher : public QObject {
public:
    SplashWatcher(QWidget* splash, DesktopTitleBar* titleBar)
        : QObject(titleBar)
        , m_titleBar(titleBar)
    {
        splash->installEventFilter(this);
        connect(splash, &QObject::destroyed, this, [this] { m_titleBar->setOverSplash(false); });
        m_titleBar->setOverSplash(!splash->isHidden());
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
            m_titleBar->setOverSplash(event->type() == QEvent::Show);
        return false;
    }

private:
    DesktopTitleBar* m_titleBar;
};

qint64 launchElapsedMs(Duration launchedAt)
{
    return (Clock::instance().monotonicNow() - launchedAt).count();
}

PostFirstFrameMaintenance& postFirstFrame(DesktopLifecycle* lifecycle)
{
    PostFirstFrameMaintenance::Steps steps;
    QPointer<DesktopLifecycle> guard(lifecycle);
    steps.prepareDesktopFrame = [guard] { return guard ? guard->desktopWindow().prepareDesktopFrame() : Future<void>::ready(); };
    steps.initDesktopWindow = [guard] {
        if (!guard)
            return Future<void>::failed(std::make_exception_ptr(AppError(QStringLiteral("desktop_window"), QStringLiteral("no window"))));
        return guard->initDesktopWindow();
    };
    steps.loadUserSubscriptions = [] { return UserSubscriptionService::instance().ensureLoaded(); };
    steps.loadUserSubscriptionsAfterUnlock = [] { return UserSubscriptionService::instance().ensureLoadedAfterUnlock(); };
    steps.startMergeRestores = [] {
        // Both log their own failures; nothing waits for them.
        UserSubscriptionService::instance().backgroundMergeRestore();
        PlanOrderFence::instance().mergeRestoreInBackground();
    };
    steps.entryPoolSubscribed = [] { return EntryPool::instance().versionSignalSubscribed(); };
    steps.subscribeEntryPool = [] { EntryPool::instance().subscribeVersionSignal(); };
    steps.restoreEntryPoolCache = [] { return EntryPool::instance().ensureCacheRestored(); };
    steps.bundles = BundleRuntimeHooks::production();
    steps.installIdlePolicies = [guard] {
        if (guard)
            guard->installIdlePolicies();
    };
    steps.installMemoryTrim = [guard] {
        if (guard)
            guard->installMemoryTrim();
    };
    steps.reportIssue = [](const QString& code, const QString& message, std::exception_ptr error) {
        return toFuture(StartupPrerequisites::instance().reportStartupIssue(code, message, error));
    };
    static PostFirstFrameMaintenance* maintenance = new PostFirstFrameMaintenance(std::move(steps), StartupTracer::instance());
    return *maintenance;
}

} // namespace

QWidget* createApplicationView(QWidget* hostWindow, const QStringList&)
{
    if (!hostWindow)
        return nullptr;
    // Console printing is off for the whole run; only appLog can reach a file.
    SecureLogger::setConsolePrintHook([](const QString&) {});
    const Duration launchedAt = Clock::instance().monotonicNow();
    StartupTracer& tracer = StartupTracer::instance();
    tracer.begin();
    tracer.mark(QStringLiteral("main.enter"));

    auto* view = new QWidget(hostWindow);
    view->setObjectName(QStringLiteral("application_view"));
    auto* lifecycle = new DesktopLifecycle(hostWindow, view);
    tracer.mark(QStringLiteral("quellin.binding.ready"));
    // 24 MiB of decoded images; Qt's cache counts bytes, not images.
    QPixmapCache::setCacheLimit(24 * 1024);
    lifecycle->startVisibilityTracking();
    // Crash records, errors shown to the user and stored storage diagnostics reach their services.
    StartupDiagnosticsHooks::install(StartupDiagnosticsHooks::production());
    consolePrint(QStringLiteral("[Main] T=") + QString::number(launchElapsedMs(launchedAt)) + QStringLiteral("ms binding ready"));

    // Errors of detached work reach the guard; the application object routes the toolkit's.
    setSpawnErrorHook([](std::exception_ptr error, const QString&) { StartupErrorGuard::instance().onGuardError(error); });
    StartupErrorGuard::instance().installToolkitHooks();
    tracer.mark(QStringLiteral("startup.error_handlers.ready"));

    tracer.mark(QStringLiteral("http_overrides.init.schedule"));
    Clock::instance().singleShot(Duration(0), view, [] {
        spawn(httpOverridesStage(toFuture(HttpOverrides::install()), StartupTracer::instance(), Clock::instance(), consolePrint),
            QStringLiteral("http overrides"));
    });
    const Future<void> prerequisites = StartupPrerequisites::start();

    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* titleBar = new DesktopTitleBar(lifecycle->windowManager(), view);
    layout->addWidget(titleBar);
    // A reply's download links pass the same check as the dialog's buttons.
    UpdateService::installProductionLinkFilter(isDownloadLinkAccepted);
    // The screens read the settings through the settings service once it has loaded.
    SettingsSource::setInstance(new SettingsServiceSource(SettingsService::instance(), view));
    // The screens' branding (the app name of the home header and the window title, the
    // theme colours) follows the configuration the service hands out.
    BrandingSource::setInstance(new AirportBrandingSource(AirportService::instance(), view));
    // The core service's probe, recovery and user disconnect, before anything connects.
    ConnectionServices::install();
    // Sign-in and logout clear the support chat's cache.
    AuthNeighbours::installChatCacheClear([] { return CsChatCache::instance().clear(); });
    // The tray's connected look follows the tunnel.
    QObject::connect(&KilnCoreService::instance(), &KilnCoreService::connectedChanged, &lifecycle->tray(), &TrayService::setConnected);
    // The app-wide layers watch the core service and the bundle runtime's kill switch.
    RootApp::Neighbours neighbours;
    neighbours.killSwitch = new BundleKillSwitchSource(BundleRuntime::instance(), view);
    installBundleRuntimeTexts(BundleRuntime::instance());
    neighbours.core = new KilnCoreStateSource(
        KilnCoreService::instance(),
        [] { spawn(KilnCoreService::instance().neighbours().connection->disconnectByUser(), QStringLiteral("user disconnect")); }, view);
    UiVisibilitySource::setInstance(new TrackerVisibilitySource(UiVisibilityTracker::instance(), view));
    // The home waits for the prerequisites, brings up the security layer and shows the
    // issue screen when that fails.
    // The checks wait for the window as well: their first steps hold the main thread for a
    // while (the TLS set-up), which must not keep the first shown window back.
    const Future<void> windowSettled = postFirstFrame(lifecycle).windowSettled();
    // The gate signs the user in through the sign-in screen.
    AuthGateHost::setDefaultSignInFactory(
        [](std::function<void()> onLoggedIn, QWidget* parent) -> QWidget* { return new AuthScreen(std::move(onLoggedIn), parent); });
    // After sign-in the gate shows the root shell, with the desktop's tray and quit.
    AuthGateHost::setDefaultShellFactory([lifecycle](AuthGateHost::ShellActions actions, QWidget* parent) -> QWidget* {
        return RootShellFactory::create({ actions.logout, actions.reloadAndRecheck },
            { lifecycle->windowManager(), &lifecycle->tray(), &lifecycle->quitCoordinator() }, parent);
    });
    RootApp::HomeFactory home = [windowSettled](Future<void>, QWidget* parent) -> QWidget* {
        // Once the security layer is up the authentication gate takes the home over.
        auto next = [](QWidget* parent) -> QWidget* { return AuthGateHost::createHome(Future<void>::ready(), parent); };
        return new StartupGateView(
            windowSettled, [] { return SecurityInitializer::instance().start(); }, next, StartupTracer::instance(), parent);
    };
    auto* root = new RootApp(prerequisites, home, neighbours, view);
    layout->addWidget(root, 1);
    // The service-paused notice takes every click of the window, the way to the quit included.
    lifecycle->setContentShutOff(
        [guard = QPointer<RootApp>(root)] { return guard && guard->killSwitchBannerHost() && guard->killSwitchBannerHost()->isShown(); });
    if (auto* splash = root->findChild<BootSplash*>())
        new SplashWatcher(splash, titleBar);
    QObject::connect(
        root, &QWidget::windowTitleChanged, lifecycle, [lifecycle](const QString& title) { lifecycle->windowManager()->setTitle(title); });
    tracer.mark(QStringLiteral("quellin.run_app"));
    consolePrint(QStringLiteral("[Main] T=") + QString::number(launchElapsedMs(launchedAt)) + QStringLiteral("ms root view started"));

    // The first frame comes on the next turn of the event loop.
    Clock::instance().singleShot(Duration(0), lifecycle, [lifecycle, launchedAt, prerequisites] {
        postFirstFrame(lifecycle).onFirstFrame(launchElapsedMs(launchedAt), prerequisites);
        spawn(startCoreInterface(CoreHost::instance(), KilnFfiBindings::instance()), QStringLiteral("core interface start"));
    });
    return view;
}
