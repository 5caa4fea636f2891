#include "app/platform/window_manager.h"

#include <QPointer>

namespace {
QPointer<WindowManager> g_manager;
}

WindowManager* WindowManager::instance()
{
    return g_manager.data();
}

void WindowManager::setInstance(WindowManager* manager)
{
    g_manager = manager;
}
