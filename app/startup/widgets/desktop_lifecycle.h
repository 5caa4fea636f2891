#pragma once

// The desktop half of the application for one host window: window manager, tray, quit
// path, window geometry, visibility tracking, idle policies and memory trim.

#include "app/startup/desktop/tray_quit_coordinator.h"
#include "app/startup/desktop/tray_service.h"
#include "app/startup/desktop_tunnel.h"
#include "app/startup/desktop_window.h"

#include <QObject>

#include <functional>
#include <memory>

class QWidget;
class TrayIcon;
class WindowManager;

class DesktopLifecycle : public QObject {
    Q_OBJECT
public:
    DesktopLifecycle(QWidget* hostWindow, QObject* parent = nullptr);

    // The visibility tracker follows the window manager from here on.
    void startVisibilityTracking();

    // After the first frame and the start-up prerequisites: window placement and show
    // with the tray, then the idle policies and the trim (the caller marks each).
    Future<void> initDesktopWindow();
    void installIdlePolicies();
    void installMemoryTrim();

    WindowManager* windowManager() const { return m_windowManager; }
    TrayService& tray() { return *m_tray; }
    TrayQuitCoordinator& quitCoordinator() { return m_quit; }
    DesktopWindow& desktopWindow() { return *m_window; }
    // Whether the window's content takes no input (the app-wide notice of the root view);
    // without a tray a close then quits. Unset: never.
    void setContentShutOff(std::function<bool()> shutOff) { m_contentShutOff = std::move(shutOff); }

private:
    void showAndFocus();

    WindowManager* m_windowManager;
    DesktopTunnel* m_tunnel;
    TrayIcon* m_trayIcon;
    std::unique_ptr<TrayService> m_tray;
    TrayQuitCoordinator m_quit;
    std::unique_ptr<DesktopWindow> m_window;
    std::function<bool()> m_contentShutOff;
};
