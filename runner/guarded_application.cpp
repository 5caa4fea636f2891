#include "runner/guarded_application.h"

#include "app/startup/startup_error_guard.h"

#include <QEvent>

GuardedApplication::GuardedApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{
}

bool GuardedApplication::isFrameworkEvent(int type)
{
    switch (type) {
    case QEvent::Paint:
    case QEvent::LayoutRequest:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Polish:
    case QEvent::PolishRequest:
    case QEvent::UpdateRequest:
    case QEvent::UpdateLater:
    case QEvent::StyleChange:
    case QEvent::FontChange:
    case QEvent::PaletteChange:
        return true;
    default:
        return false;
    }
}

bool GuardedApplication::notify(QObject* receiver, QEvent* event)
{
    const int type = event->type();
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        StartupErrorGuard::instance().onEventError(std::current_exception(), isFrameworkEvent(type));
        return true;
    }
}
