#include "app/startup/widgets/desktop_lifecycle.h"

#include "app/api/airport_service.h"
#include "app/bundles/bundle_runtime.h"
#include "app/connection/connection_services.h"
#include "app/core/kiln_core_service.h"
#include "app/egress/entry_pool.h"
#include "app/log/secure_logger.h"
#include "app/platform/desktop_notifications.h"
#include "app/platform/widgets/qt_tray_icon.h"
#include "app/platform/widgets/qt_window_manager.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/startup/connection_desktop_tunnel.h"
#include "app/startup/desktop_power.h"
#include "app/startup/idle_policies.h"
#include "app/startup/memory_trimmer.h"
#include "app/startup/ui_visibility_tracker.h"
#include "app/storage/settings_service.h"
#include "app/telemetry/event_report_service.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWidget>

namespace {

std::optional<QString> savedBoundsText(const SettingsService& settings)
{
    const auto store = settings.store();
    if (!store)
        return std::nullopt; // no preferences handle yet
    return store->getString(kSavedWindowBoundsKey);
}

QCoro::Task<bool> writeSavedBoundsTask(SettingsService& settings, QString text)
{
    std::shared_ptr<PreferencesStore> store = settings.store();
    if (!store)
        store = co_await settings.obtainStore();
    co_return co_await store->setString(kSavedWindowBoundsKey, text);
}

Future<bool> writeSavedBoundsText(SettingsService& settings, const QString& text)
{
    return toFuture(writeSavedBoundsTask(settings, text));
}

AppLifecycleState lifecycleOf(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationSuspended:
        return AppLifecycleState::paused;
    case Qt::ApplicationHidden:
        return AppLifecycleState::hidden;
    case Qt::ApplicationInactive:
        return AppLifecycleState::inactive;
    case Qt::ApplicationActive:
        break;
    }
    return AppLifecycleState::resumed;
}

// The tenant's name once the service configuration has loaded; empty before.
QString brandingName()
{
    const std::optional<AirportConfig>& config = AirportService::instance().config();
    return config ? config->branding.appName.trimmed() : QString();
}

} // namespace

DesktopLifecycle::DesktopLifecycle(QWidget* hostWindow, QObject* parent)
    : QObject(parent)
    , m_windowManager(new QtWindowManager(hostWindow, this))
    , m_tunnel(new ConnectionDesktopTunnel(ConnectionServices::tunnel(), KilnCoreService::instance(), this))
    , m_trayIcon(new QtTrayIcon(this))
    , m_quit(TrayQuitCoordinator::Actions {
          [this] { return m_tunnel->disconnect(); },
          [this](Duration budget) { return m_tunnel->awaitRetainedCleanup(budget); },
          [this] { showAndFocus(); },
          [this] { m_windowManager->setPreventClose(false); },
          [] { QCoreApplication::exit(0); },
      })
{
    WindowManager::setInstance(m_windowManager);
    m_tray = std::make_unique<TrayService>(m_trayIcon, brandingName);

    UiVisibilityTracker& tracker = UiVisibilityTracker::instance();
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, &tracker,
        [&tracker](Qt::ApplicationState state) { tracker.onLifecycleState(lifecycleOf(state)); });

    DesktopWindow::Dependencies deps;
    deps.windowManager = m_windowManager;
    deps.readSavedBounds = [] { return savedBoundsText(SettingsService::instance()); };
    deps.writeSavedBounds = [](const QString& text) { return writeSavedBoundsText(SettingsService::instance(), text); };
    deps.brandingName = brandingName;
    deps.trayAvailable = [this] { return m_tray->isAvailable(); };
    deps.quit = [this] { m_quit.quit(); };
    deps.contentShutOff = [this] { return m_contentShutOff && m_contentShutOff(); };
    deps.startTrayAndNotifier = [this] {
        try {
            DesktopNotifications::system().setApplicationName(m_window->title());
        } catch (...) {
            consolePrint(
                QStringLiteral("[Main] desktop notifier set-up failed (non-fatal): ") + describeException(std::current_exception()));
        }
        try {
            // Until the root shell takes the tray over: show and quit only.
            m_tray->init([this] { m_quit.quit(); }, [this] { showAndFocus(); }, false);
        } catch (...) {
            consolePrint(QStringLiteral("[Main] startup tray init failed (non-fatal): ") + describeException(std::current_exception()));
        }
    };
    deps.registerPowerHandler = [this] {
        registerDesktopPowerHandler(this, DesktopPowerTargets { m_tunnel, [] { EntryPool::instance().onNetworkChanged(); } });
    };
    m_window = std::make_unique<DesktopWindow>(std::move(deps));

    // The shell's part: it listens to the window and keeps the app in the tray on close.
    m_window->listenToWindow();
    m_windowManager->setPreventClose(true);
}

void DesktopLifecycle::startVisibilityTracking()
{
    UiVisibilityTracker::instance().start(m_windowManager);
}

void DesktopLifecycle::showAndFocus()
{
    m_windowManager->show();
    m_windowManager->focus();
}

Future<void> DesktopLifecycle::initDesktopWindow()
{
    return m_window->initDesktopWindow();
}

void DesktopLifecycle::installIdlePolicies()
{
    IdlePolicyTargets targets;
    targets.setOutboxRetryMultiplier
        = [](std::function<int()> multiplier) { EventReportService::instance().retryDelayMultiplier = std::move(multiplier); };
    targets.setBundlePollGate = [](std::function<bool()> gate) { BundleRuntime::instance().setPollGate(std::move(gate)); };
    targets.refreshBundleStatus = [] { BundleRuntime::instance().refreshStatus(); };
    ::installIdlePolicies(*m_tunnel, UiVisibilityTracker::instance(), targets);
}

void DesktopLifecycle::installMemoryTrim()
{
    ::installMemoryTrim(*m_tunnel, UiVisibilityTracker::instance());
}
