#pragma once

// What the application asks of its main window: the window-manager plugin of a desktop
// UI toolkit. One instance per process, installed when the runner hosts the view.

#include <QObject>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>

class WindowManager : public QObject {
    Q_OBJECT
public:
    enum class Event { Close, Move, Resize, Minimize, Restore, Maximize, Unmaximize, Focus, Blur, Show, Hide };
    Q_ENUM(Event)

    using QObject::QObject;

    static WindowManager* instance();
    static void setInstance(WindowManager* manager);

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void focus() = 0;
    virtual void minimize() = 0;
    virtual void maximize() = 0;
    virtual void unmaximize() = 0;
    virtual void center() = 0;
    // Asks the window to close, as the system's close button does (listeners decide).
    virtual void requestClose() = 0;
    virtual bool isVisible() const = 0;
    virtual bool isMinimized() const = 0;
    virtual bool isMaximized() const = 0;
    virtual bool isFullScreen() const = 0;

    // While set, a close request only reaches the listeners; the window stays.
    virtual void setPreventClose(bool prevent) = 0;
    virtual bool isPreventClose() const = 0;

    virtual void startDragging() = 0;
    virtual void setTitle(const QString& title) = 0;
    virtual void setSize(const QSize& size) = 0;
    virtual void setMinimumSize(const QSize& size) = 0;
    virtual void setTitleBarHidden(bool hidden) = 0;
    // False when the file cannot be used as an icon.
    virtual bool setIcon(const QString& path) = 0;

    // The window's size in physical pixels; none without a window.
    virtual std::optional<QSize> physicalSize() const { return std::nullopt; }

    // Runs ready once the window options are applied (on a later turn of the event loop).
    virtual void waitUntilReadyToShow(std::function<void()> ready) = 0;

Q_SIGNALS:
    void windowEvent(WindowManager::Event event);
};
