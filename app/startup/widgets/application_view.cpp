#include "app/startup/widgets/application_view.h"

#include "app/auth/screens/auth_screen.h"
#include "app/auth/views/auth_gate_host.h"
#include "app/core/core_host.h"
#include "app/core/core_startup.h"
#include "app/core/kiln_core_service.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/diagnostics/crash_report_service.h"
#include "app/diagnostics/secure_logger.h"
#include "app/runtime/clock.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/boot_splash.h"
#include "app/shell/root_app.h"
#include "app/shell/sources/kiln_core_state_source.h"
#include "app/shell/sources/settings_service_source.h"
#include "app/startup/early_data_stages.h"
#include "app/startup/service_client_start.h"
#include "app/startup/ui_visibility_tracker.h"
#include "app/startup/widgets/desktop_lifecycle.h"
#include "app/startup/widgets/desktop_title_bar.h"
#include "app/startup/widgets/tracker_visibility_source.h"
#include "app/storage/settings_service.h"

#include <QEvent>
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

} // namespace

QWidget* createApplicationView(QWidget* hostWindow, const QStringList&)
{
    if (!hostWindow)
        return nullptr;
    SecureLogger::setConsolePrintHook({}); // console printing is off for the whole run
    auto* view = new QWidget(hostWindow);
    view->setObjectName(QStringLiteral("application_view"));
    auto* lifecycle = new DesktopLifecycle(hostWindow, view);

    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* titleBar = new DesktopTitleBar(lifecycle->windowManager(), view);
    layout->addWidget(titleBar);
    // The screens read the settings through the settings service once it has loaded.
    SettingsSource::setInstance(new SettingsServiceSource(SettingsService::instance(), view));
    // The app-wide layers watch the core service.
    RootApp::Neighbours neighbours;
    neighbours.core = new KilnCoreStateSource(
        KilnCoreService::instance(),
        [] { spawn(KilnCoreService::instance().neighbours().connection->disconnectByUser(), QStringLiteral("user disconnect")); }, view);
    UiVisibilitySource::setInstance(new TrackerVisibilitySource(UiVisibilityTracker::instance(), view));
    const Future<void> earlyData = runEarlyDataStages();
    // The service API client comes up behind the early data stages; the screens never wait
    // for it, and a request made before it is ready brings up what it needs itself.
    earlyData.onReady(view, [view] {
        const Future<void> serviceClient = ServiceClientStart::runOnce();
        spawn(serviceClient, QStringLiteral("service client start"));
        // Crash uploads, native dumps and their cleanup follow the security layer by 3 s.
        serviceClient.onReady(view, [view] {
            Clock::instance().singleShot(std::chrono::seconds(3), view,
                [] { CrashReportService::instance().startDeferredTasks(SettingsService::instance().crashReport()); });
        });
    });
    // The authentication gate is the root's home: it decides between its views and the shell.
    // The gate signs the user in through the sign-in screen.
    AuthGateHost::setDefaultSignInFactory(
        [](std::function<void()> onLoggedIn, QWidget* parent) -> QWidget* { return new AuthScreen(std::move(onLoggedIn), parent); });
    auto* root = new RootApp(earlyData, &AuthGateHost::createHome, neighbours, view);
    layout->addWidget(root, 1);
    if (auto* splash = root->findChild<BootSplash*>())
        new SplashWatcher(splash, titleBar);
    QObject::connect(
        root, &QWidget::windowTitleChanged, lifecycle, [lifecycle](const QString& title) { lifecycle->windowManager()->setTitle(title); });

    // The first frame comes on the next turn of the event loop.
    Clock::instance().singleShot(Duration(0), lifecycle, [lifecycle] {
        lifecycle->startAfterFirstFrame();
        spawn(startCoreInterface(CoreHost::instance(), KilnFfiBindings::instance()), QStringLiteral("core interface start"));
    });
    return view;
}
