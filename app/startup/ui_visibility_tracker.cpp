#include "app/startup/ui_visibility_tracker.h"

QString toString(UiHiddenSource source)
{
    switch (source) {
    case UiHiddenSource::lifecycle:
        return QStringLiteral("UiHiddenSource.lifecycle");
    case UiHiddenSource::minimized:
        return QStringLiteral("UiHiddenSource.minimized");
    case UiHiddenSource::windowHidden:
        return QStringLiteral("UiHiddenSource.windowHidden");
    }
    return {};
}

UiVisibilityTracker& UiVisibilityTracker::instance()
{
    static UiVisibilityTracker tracker;
    return tracker;
}

void UiVisibilityTracker::start(WindowManager* windowManager)
{
    if (m_started)
        return;
    m_started = true;
    if (windowManager)
        connect(windowManager, &WindowManager::windowEvent, this, &UiVisibilityTracker::onWindowEvent);
}

void UiVisibilityTracker::setHidden(UiHiddenSource source, bool hidden)
{
    const bool before = isHidden();
    if (hidden)
        m_hiddenSources.insert(source);
    else
        m_hiddenSources.remove(source);
    if (before != isHidden())
        Q_EMIT hiddenChanged(isHidden());
}

void UiVisibilityTracker::onLifecycleState(AppLifecycleState state)
{
    m_lifecycle = state;
    const bool hidden = state == AppLifecycleState::hidden || state == AppLifecycleState::paused || state == AppLifecycleState::detached;
    setHidden(UiHiddenSource::lifecycle, hidden);
}

void UiVisibilityTracker::onWindowEvent(WindowManager::Event event)
{
    switch (event) {
    case WindowManager::Event::Minimize:
        setHidden(UiHiddenSource::minimized, true);
        break;
    case WindowManager::Event::Restore:
    case WindowManager::Event::Maximize:
        setHidden(UiHiddenSource::minimized, false);
        break;
    case WindowManager::Event::Focus:
        setHidden(UiHiddenSource::minimized, false);
        setHidden(UiHiddenSource::windowHidden, false);
        Q_EMIT focusEvent();
        break;
    case WindowManager::Event::Hide:
        setHidden(UiHiddenSource::windowHidden, true);
        break;
    case WindowManager::Event::Show:
        setHidden(UiHiddenSource::windowHidden, false);
        break;
    default:
        break;
    }
}
