#include "app/startup/desktop_window.h"

#include "app/log/secure_logger.h"
#include "app/runtime/spawn.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cmath>

DesktopWindow::DesktopWindow(Dependencies deps, WindowGeometryChannel geometry, Clock& clock)
    : m_deps(std::move(deps))
    , m_geometry(std::move(geometry))
    , m_clock(clock)
{
}

Future<void> DesktopWindow::prepareDesktopFrame()
{
    if (!m_prepared) {
        if (m_deps.windowManager)
            m_deps.windowManager->setTitleBarHidden(true);
        m_prepared = Future<void>::ready();
    }
    return *m_prepared;
}

std::optional<WindowRect> DesktopWindow::readSavedWindowBounds() const
{
    try {
        const std::optional<QString> text = m_deps.readSavedBounds ? m_deps.readSavedBounds() : std::nullopt;
        return text ? parseSavedWindowBounds(*text) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

Future<void> DesktopWindow::restoreSavedBoundsOnce()
{
    if (m_restoreDone)
        return Future<void>::ready();
    if (!m_restore)
        m_restore = toFuture(restoreBody());
    return *m_restore;
}

QCoro::Task<void> DesktopWindow::restoreBody()
{
    QPointer<DesktopWindow> self(this);
    if (!m_restoreRect) {
        m_restoreDone = true;
        co_return;
    }
    std::optional<WindowBoundsSnapshot> snapshot;
    try {
        snapshot = co_await m_geometry.getPhysicalWindowBounds();
    } catch (...) {
    }
    if (!self)
        co_return;
    if (snapshot && (snapshot->visible || snapshot->minimized)) {
        m_restoreDone = true;
        co_return;
    }
    bool failed = false;
    QString error;
    try {
        const bool placed = co_await m_geometry.setPhysicalWindowBounds(*m_restoreRect);
        if (!self)
            co_return;
        m_restoreDone = true;
        if (!placed)
            consolePrint(QStringLiteral("[Main] physical restore skipped because the window is visible"));
    } catch (...) {
        failed = true;
        error = describeException(std::current_exception());
    }
    if (!failed || !self)
        co_return;
    m_restoreDone = true;
    consolePrint(QStringLiteral("[Main] restore physical window bounds failed: ") + error);
    try {
        const auto again = co_await m_geometry.getPhysicalWindowBounds();
        if (self && again && !again->visible && !again->minimized && m_deps.windowManager)
            m_deps.windowManager->center();
    } catch (...) {
    }
}

void DesktopWindow::showAndFocus()
{
    if (!m_deps.windowManager)
        return;
    m_deps.windowManager->show();
    m_deps.windowManager->focus();
}

Future<void> DesktopWindow::onWindowReady()
{
    return toFuture([](QPointer<DesktopWindow> self) -> QCoro::Task<void> {
        co_await self->restoreSavedBoundsOnce();
        if (!self)
            co_return;
        self->showAndFocus();
        if (!self->m_trayStarted) {
            self->m_trayStarted = true;
            if (self->m_deps.startTrayAndNotifier)
                self->m_deps.startTrayAndNotifier();
        }
        // After the first frame: reading an image brings in Qt's image plugins.
        self->m_clock.singleShot(Duration(0), self, [self] {
            if (self)
                self->setWindowIcon();
        });
    }(QPointer<DesktopWindow>(this)));
}

void DesktopWindow::setWindowIcon()
{
    if (!m_deps.windowManager)
        return;
    // The PNG beside the .ico: Linux window managers take PNG, and it needs no image plugin.
    const QString relative = QStringLiteral("assets/icons/app_icon.png");
    const QString bundled = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/ui_assets/") + relative);
    QString path;
    if (QFileInfo::exists(bundled))
        path = bundled;
    else if (QFileInfo::exists(relative))
        path = relative;
    if (!path.isEmpty() && !m_deps.windowManager->setIcon(path))
        consolePrint(QStringLiteral("[Main] Error setting icon: ") + path);
}

void DesktopWindow::scheduleWindowBoundsSave()
{
    const quint64 generation = ++m_saveGeneration;
    m_saveTimer.cancel();
    m_saveTimer = m_clock.singleShot(
        kSaveDebounce, this, [this, generation] { spawn(saveAfterDebounce(generation), QStringLiteral("window bounds save")); });
}

QCoro::Task<void> DesktopWindow::saveAfterDebounce(quint64 generation)
{
    QPointer<DesktopWindow> self(this);
    if (generation != m_saveGeneration)
        co_return;
    std::optional<WindowBoundsSnapshot> snapshot;
    try {
        snapshot = co_await m_geometry.getPhysicalWindowBounds();
    } catch (...) {
        co_return;
    }
    if (!self || generation != m_saveGeneration)
        co_return; // a later move or resize superseded this one
    if (!snapshot || !snapshot->visible || snapshot->minimized)
        co_return;
    try {
        saveWindowBounds(snapshot->rect.left, snapshot->rect.top, snapshot->rect.width(), snapshot->rect.height());
    } catch (const ArgumentError&) {
    }
}

Future<bool> DesktopWindow::saveWindowBounds(double left, double top, double width, double height)
{
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(width) || !std::isfinite(height) || width < 100 || height < 100)
        throw ArgumentError(QStringLiteral("bounds"), QStringLiteral("Windows physical window bounds are invalid"));
    if (!m_deps.writeSavedBounds)
        return Future<bool>::ready(false);
    Future<bool> saved = m_deps.writeSavedBounds(savedWindowBoundsText(left, top, width, height));
    saved.onReady([saved] {
        if (saved.hasError() || !saved.result())
            consolePrint(QStringLiteral("[Main] saving the window bounds failed: the preferences file did not take the write"));
    });
    return saved;
}

void DesktopWindow::onWindowCloseRequested()
{
    WindowManager* wm = m_deps.windowManager;
    if (wm && wm->isPreventClose()) {
        // Without a tray icon a hidden window could only come back by starting the program
        // again; minimize instead. When the window takes no input either, a minimized window
        // would leave no way to quit at all: the close quits.
        if (m_deps.trayAvailable && !m_deps.trayAvailable()) {
            if (m_deps.contentShutOff && m_deps.contentShutOff() && m_deps.quit) {
                m_deps.quit();
                return;
            }
            wm->minimize();
        } else {
            wm->hide();
        }
        return;
    }
    if (m_deps.quit)
        m_deps.quit();
}

void DesktopWindow::listenToWindow()
{
    if (!m_deps.windowManager)
        return;
    connect(m_deps.windowManager, &WindowManager::windowEvent, this, [this](WindowManager::Event event) {
        switch (event) {
        case WindowManager::Event::Close:
            onWindowCloseRequested();
            break;
        case WindowManager::Event::Move:
        case WindowManager::Event::Resize:
            scheduleWindowBoundsSave();
            break;
        default:
            break;
        }
    });
}

QString DesktopWindow::title() const
{
    const QString branding = m_deps.brandingName ? m_deps.brandingName() : QString();
    return branding.isEmpty() ? QStringLiteral("velmora") : branding;
}

Future<void> DesktopWindow::initDesktopWindow()
{
    return toFuture(initBody());
}

QCoro::Task<void> DesktopWindow::initBody()
{
    QPointer<DesktopWindow> self(this);
    co_await prepareDesktopFrame();
    if (!self)
        co_return;
    if (m_deps.registerPowerHandler)
        m_deps.registerPowerHandler();

    const std::optional<WindowRect> saved = readSavedWindowBounds();
    std::vector<DisplayWorkArea> areas;
    try {
        areas = co_await m_geometry.getPhysicalDisplayWorkAreas();
    } catch (...) {
        consolePrint(QStringLiteral("[Main] physical display lookup failed: ") + describeException(std::current_exception()));
    }
    if (!self)
        co_return;
    if (saved)
        m_restoreRect = clampRestoreBounds(*saved, areas);

    WindowManager* wm = m_deps.windowManager;
    if (!self || !wm)
        co_return;
    wm->setSize(kWindowSize);
    wm->setMinimumSize(kMinimumSize);
    wm->setTitle(title());
    if (!m_restoreRect)
        wm->center();

    // The ready action runs when the window manager is ready, and also after 5 s if it is not:
    // the restore and the tray set-up are once-only, show and focus may be asked twice.
    Completer<void> shown;
    auto readyFired = std::make_shared<bool>(false);
    wm->waitUntilReadyToShow([self, readyFired, shown]() mutable {
        *readyFired = true;
        if (self)
            forwardOutcome(self->onWindowReady(), shown);
    });
    m_clock.singleShot(kReadyLimit, this, [this, readyFired, shown]() mutable {
        if (*readyFired)
            return;
        consolePrint(QStringLiteral("[Main] waitUntilReadyToShow timed out after 5s — forcing window show"));
        // The forced show's failure stays here: the window task goes on.
        const Future<void> forced = onWindowReady();
        forced.onReady([forced, shown]() mutable {
            if (forced.hasError())
                consolePrint(QStringLiteral("[Main] Fallback show() error: ") + describeException(forced.error()));
            shown.complete();
        });
    });
    co_await shown.future();
}
