#pragma once

#include "app/platform/window_manager.h"

#include <QPointer>
#include <QWidget>

// The window manager over the runner's top-level QWidget. A close request reaches the
// listeners and is refused while closing is prevented or while anyone listens: the
// application decides whether a close hides the window or quits with a confirmed teardown.
class QtWindowManager final : public WindowManager {
    Q_OBJECT
public:
    explicit QtWindowManager(QWidget* window, QObject* parent = nullptr);

    void show() override;
    void hide() override;
    void focus() override;
    void minimize() override;
    void maximize() override;
    void unmaximize() override;
    void center() override;
    void requestClose() override;
    bool isVisible() const override;
    bool isMinimized() const override;
    bool isMaximized() const override;
    bool isFullScreen() const override;
    void setPreventClose(bool prevent) override { m_preventClose = prevent; }
    bool isPreventClose() const override { return m_preventClose; }
    void startDragging() override;
    void setTitle(const QString& title) override;
    void setSize(const QSize& size) override;
    void setMinimumSize(const QSize& size) override;
    void setTitleBarHidden(bool hidden) override;
    bool setIcon(const QString& path) override;
    std::optional<QSize> physicalSize() const override;
    void waitUntilReadyToShow(std::function<void()> ready) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> m_window;
    bool m_preventClose = false;
};
