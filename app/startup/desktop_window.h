#pragma once

// The application's side of the main window: reopening it where it was, remembering where
// the user puts it, showing it once it is ready, and turning a close into a hide to the
// tray (or, when closing is not prevented, into a quit with a confirmed teardown).

#include "app/platform/window_manager.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/startup/window_geometry_channel.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

class DesktopWindow : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        WindowManager* windowManager = nullptr;
        // The saved bounds text; none when there is no preferences handle yet.
        std::function<std::optional<QString>()> readSavedBounds;
        // False when the preferences file did not take the write.
        std::function<Future<bool>(const QString& text)> writeSavedBounds;
        // The tenant's branding name; empty without a service configuration.
        std::function<QString()> brandingName;
        // Started once, after the window is first shown.
        std::function<void()> startTrayAndNotifier;
        // Whether hiding to the tray leaves a way back (a tray icon exists).
        std::function<bool()> trayAvailable;
        // The quit with a confirmed tunnel teardown.
        std::function<void()> quit;
        // The window takes no input (the service-paused notice covers it), so without a tray
        // nothing is left to quit with.
        std::function<bool()> contentShutOff;
        // Binds the power channel's handler; run by initDesktopWindow.
        std::function<void()> registerPowerHandler;
    };

    static constexpr Duration kReadyLimit = std::chrono::seconds(5);
    static constexpr Duration kSaveDebounce = std::chrono::milliseconds(300);
    static inline const QSize kWindowSize { 1000, 720 };
    static inline const QSize kMinimumSize { 800, 600 };

    explicit DesktopWindow(Dependencies deps, WindowGeometryChannel geometry = WindowGeometryChannel(), Clock& clock = Clock::instance());

    // Window manager set-up: hidden title bar. Once per object; later callers share it.
    Future<void> prepareDesktopFrame();
    std::optional<WindowRect> readSavedWindowBounds() const;
    // Places the saved rectangle while the window is hidden; runs at most once.
    Future<void> restoreSavedBoundsOnce();
    Future<void> onWindowReady();
    // Called on every move and resize; the last one within 300 ms is saved.
    void scheduleWindowBoundsSave();
    // Throws ArgumentError for non-finite values or a size under 100 x 100; the future
    // answers whether the preferences file took the write.
    Future<bool> saveWindowBounds(double left, double top, double width, double height);
    void onWindowCloseRequested();
    // The desktop window's start-up after the first frame.
    Future<void> initDesktopWindow();
    // The tenant's branding name, or "velmora" without one.
    QString title() const;

    // Binds close, move and resize of the window manager to this object.
    void listenToWindow();

    std::optional<WindowRect> restoreRect() const { return m_restoreRect; }
    bool restoreDone() const { return m_restoreDone; }

private:
    QCoro::Task<void> restoreBody();
    QCoro::Task<void> saveAfterDebounce(quint64 generation);
    QCoro::Task<void> initBody();
    void showAndFocus();
    void setWindowIcon();

    Dependencies m_deps;
    WindowGeometryChannel m_geometry;
    Clock& m_clock;
    std::optional<Future<void>> m_prepared;
    std::optional<WindowRect> m_restoreRect;
    bool m_restoreDone = false;
    std::optional<Future<void>> m_restore;
    bool m_trayStarted = false;
    quint64 m_saveGeneration = 0;
    TimerHandle m_saveTimer;
};
