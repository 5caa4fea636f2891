#pragma once

// Why the user interface is hidden: the application lifecycle, a minimized window, a
// window hidden to the tray. Folded into one "hidden" flag with change notifications.

#include "app/platform/window_manager.h"

#include <QObject>
#include <QSet>

#include <optional>

enum class UiHiddenSource { lifecycle, minimized, windowHidden };
QString toString(UiHiddenSource source);

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

class UiVisibilityTracker : public QObject {
    Q_OBJECT
public:
    static UiVisibilityTracker& instance();

    // Listens to the window manager's events; later calls do nothing.
    void start(WindowManager* windowManager);
    bool isStarted() const { return m_started; }

    void setHidden(UiHiddenSource source, bool hidden);
    bool isHidden() const { return !m_hiddenSources.isEmpty(); }

    void onLifecycleState(AppLifecycleState state);
    // The last lifecycle state reported; none before the first.
    std::optional<AppLifecycleState> lifecycleState() const { return m_lifecycle; }
    void onWindowEvent(WindowManager::Event event);

Q_SIGNALS:
    // Emitted only when the set of reasons goes from empty to non-empty or back.
    void hiddenChanged(bool hidden);
    void focusEvent();

private:
    QSet<UiHiddenSource> m_hiddenSources;
    bool m_started = false;
    std::optional<AppLifecycleState> m_lifecycle;
};
