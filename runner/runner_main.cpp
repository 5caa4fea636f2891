// The runner proper: one instance per user session, a hidden main window that hosts the
// application's view, and the Qt event loop until that window closes. The process entry
// (entry.cpp) has begun the early start and loads this library after it.

#include "app/log/secure_logger.h"
#include "app/platform/deep_links.h"
#include "app/platform/platform_services.h"
#include "app/platform/window_manager.h"
#ifdef VELMORA_DEVELOPER_BUILD
#include "app/platform/widgets/dev_ui_driver.h"
#endif
#include "app/runtime/app_version.h"
#include "app/runtime/clock.h"
#include "app/shell/theme/app_fonts.h"
#include "app/startup/startup_error_guard.h"
#include "app/startup/startup_tracer.h"
#include "app/startup/widgets/application_view.h"
#include "runner/guarded_application.h"
#include "runner/host_window.h"
#include "runner/power_events.h"
#include "runner/runner_main.h"
#include "runner/single_instance_guard.h"
#include "runner/ui_test_control.h"

#include <QApplication>
#include <QMessageBox>
#include <QStringDecoder>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <thread>

namespace {

const QString kWindowTitle = QStringLiteral("velmora");
const QString kInstanceName = QStringLiteral("Brammoric_SingleInstance_") + kWindowTitle;
const QString kExitWhenShown = QStringLiteral("--exit-when-shown");
const QString kAlreadyRunning = QStringLiteral("Ondrix is already starting, stopping, or running. Please wait a moment and try again.");

// The arguments after the program name; one that is not valid UTF-8 becomes an empty string.
QStringList commandLineArguments(int argc, char** argv)
{
    QStringList out;
    for (int i = 1; i < argc; ++i) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder(QByteArrayView(argv[i]));
        if (decoder.hasError()) {
            std::fprintf(stderr, "[Brammoric] argument %d is not valid UTF-8\n", i);
            text.clear();
        }
        out << text;
    }
    return out;
}

// 100 ms between the retries for the lock; developer builds let the process tests set it, so
// that a second start does not wait out 2.9 s of real time.
int instanceRetryDelayMs()
{
#ifdef VELMORA_DEVELOPER_BUILD
    bool ok = false;
    const int delay = qEnvironmentVariableIntValue("VELMORA_INSTANCE_RETRY_DELAY_MS", &ok);
    if (ok && delay >= 0)
        return delay;
#endif
    return 100;
}

QStringList appLinks(const QStringList& arguments)
{
    QStringList links;
    for (const QString& argument : arguments) {
        if (DeepLinks::isAppLink(argument))
            links << argument;
    }
    return links;
}

// A PNG at its own size, so it is not decoded until a window shows it.
void setApplicationIcon()
{
    QIcon icon;
    icon.addFile(QStringLiteral(":/runner/app_icon.png"), QSize(256, 256));
    QApplication::setWindowIcon(icon);
}

// Developer builds: a local diagnostic debug-log session from the first line on, under the
// key the tests give (64 hex digits), so the start-up timeline can be read afterwards.
void startDeveloperDebugLog()
{
#ifdef VELMORA_DEVELOPER_BUILD
    const QByteArray key = QByteArray::fromHex(qgetenv("VELMORA_DEV_DEBUG_LOG_KEY"));
    if (key.size() != 32)
        return;
    SecureLogger::instance().beginSession(key, {}, DebugLogSessionType::localDiagnostic, Clock::instance().wallNow().addSecs(3600));
#endif
}

// For the start-up benchmark: the timeline's phases and milliseconds (never their details).
void printStartupTimeline()
{
    for (const QString& line : StartupTracer::instance().lines()) {
        const qsizetype detail = line.indexOf(QLatin1String(" | "), line.indexOf(QLatin1String(" ms | ")) + 6);
        std::fprintf(stderr, "[Brammoric] startup %s\n", qUtf8Printable(detail < 0 ? line : line.left(detail)));
    }
}

void tellAlreadyRunning()
{
    std::fprintf(stderr, "[Brammoric] sibling holds mutex but has no window, blocking duplicate startup\n");
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(kAlreadyRunning)); // no screen to show a box on
        return;
    }
    setApplicationIcon();
    QMessageBox box(QMessageBox::Information, kWindowTitle, kAlreadyRunning);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
}

} // namespace

int velmoraRunnerMain(int argc, char** argv)
{
    const QStringList arguments = commandLineArguments(argc, argv);
    // The desktop's own file chooser in place of Qt's widget dialog: the portal theme asks the
    // XDG desktop portal (GNOME's, KDE's or another desktop's dialog) and keeps the desktop's
    // platform theme for everything else, falling back to it where no portal runs. A theme the
    // user chose stays.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORMTHEME"))
        qputenv("QT_QPA_PLATFORMTHEME", "xdgdesktopportal");
    GuardedApplication application(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(VELMORA_PRODUCT_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("velmora"));
    QApplication::setQuitOnLastWindowClosed(false);
    Q_INIT_RESOURCE(runner_resources);

    SingleInstanceGuard guard({ kInstanceName, {}, 30, instanceRetryDelayMs(), {} });
    const SingleInstanceGuard::Outcome outcome = guard.acquire();
    if (outcome == SingleInstanceGuard::Outcome::Duplicate) {
        if (guard.activateRunningInstance(appLinks(arguments)) == SingleInstanceGuard::Activation::NoWindow)
            tellAlreadyRunning();
        return 0;
    }

    // Declared after the application object, so that it is joined before that goes.
    std::jthread fonts([] { warmUpAppFonts(); });
    startDeveloperDebugLog();
    UiTestControl::startFromEnvironment(&application);
    HostWindow window(createApplicationView, arguments);
    try {
        if (!window.create(kWindowTitle, QPoint(10, 10), QSize(1280, 720)))
            return 1;
    } catch (...) {
        // The entry's own steps run inside the guard: an error there is recorded, not fatal.
        StartupErrorGuard::instance().onGuardError(std::current_exception());
    }
    window.setQuitOnClose(true);
    if (const auto& decorate = platformServices().decorateMainWindow)
        decorate(window.winId());
#ifdef VELMORA_DEVELOPER_BUILD
    DevUiDriver::startFromEnvironment(&application); // end-to-end tests drive the client by key
#endif

    if (outcome == SingleInstanceGuard::Outcome::OnlyInstance) {
        guard.listen([&window](const QStringList& links) {
            const bool activated = window.activateFromSecondInstance();
            for (const QString& link : links)
                DeepLinks::instance().deliver(link);
            std::fprintf(stderr, "[Brammoric] activated by a later start (%lld link(s))\n", static_cast<long long>(links.size()));
            return activated;
        });
    }
    for (const QString& link : appLinks(arguments))
        DeepLinks::instance().deliver(link);

    // The system bus and the application icon (whose loading brings in Qt's image plugins)
    // can wait until the window is on screen.
    PowerEvents power([&window](const QString& method) { window.notifyPower(method); });
    auto firstShow = std::make_shared<QMetaObject::Connection>();
    *firstShow
        = QObject::connect(WindowManager::instance(), &WindowManager::windowEvent, &power, [&power, firstShow](WindowManager::Event event) {
              if (event != WindowManager::Event::Show)
                  return;
              QObject::disconnect(*firstShow);
              QTimer::singleShot(0, &power, [&power] {
                  setApplicationIcon();
                  power.connectToLogind();
              });
          });

    // For the start-up benchmark and the end-to-end check, in every build: end as soon as the
    // main window is shown. It does nothing else, so it is harmless for a user.
    if (arguments.contains(kExitWhenShown)) {
        QObject::connect(WindowManager::instance(), &WindowManager::windowEvent, &application, [](WindowManager::Event event) {
            if (event == WindowManager::Event::Show) {
                printStartupTimeline();
                std::fprintf(stderr, "[Brammoric] main window shown\n");
                QCoreApplication::exit(0);
            }
        });
    }

    return QApplication::exec();
}
