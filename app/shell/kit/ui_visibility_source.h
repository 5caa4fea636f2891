#pragma once

// Whether the user interface is hidden (minimized to the tray, paused), as the desktop
// lifecycle tracks it. The tracker is installed at start-up; without one the UI counts as
// visible.
//
// Threads: main thread. hiddenChanged() only on changes.

#include <QObject>

class UiVisibilitySource : public QObject {
    Q_OBJECT
public:
    virtual bool isHidden() const = 0;

    static UiVisibilitySource* instance();
    static void setInstance(UiVisibilitySource* source);

signals:
    void hiddenChanged(bool hidden);
};
