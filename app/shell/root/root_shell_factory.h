#pragma once

// Builds the running client's RootShellNew over the process's services: the screen hooks
// (toasts, localized texts, the update prompt, the browser) and the desktop's tray and quit.

#include <QWidget>

#include <functional>

class TrayQuitCoordinator;
class TrayService;
class WindowManager;

namespace RootShellFactory {

struct Desktop {
    WindowManager* windowManager = nullptr;
    TrayService* tray = nullptr;
    TrayQuitCoordinator* quit = nullptr;
};

struct GateActions {
    std::function<void()> logout;
    std::function<void()> reloadAndRecheck;
};

// A started shell.
QWidget* create(GateActions actions, Desktop desktop, QWidget* parent);

} // namespace RootShellFactory
