#pragma once

#include "app/platform/window_manager.h"
#include "app/runtime/app_error.h"

#include <QStringList>

// Records what the application asks of its window; state changes as a window's would.
class FakeWindowManager final : public WindowManager {
    Q_OBJECT
public:
    QStringList calls;
    bool visible = false, minimized = false, maximized = false, fullScreen = false, preventClose = false;
    std::function<void()> pendingReady;
    bool failShow = false; // show() throws, as a window that cannot be mapped

    void show() override
    {
        calls << QStringLiteral("show");
        if (failShow)
            throw AppError(QStringLiteral("window"), QStringLiteral("cannot be shown"));
        visible = true;
        minimized = false;
    }
    void hide() override
    {
        calls << QStringLiteral("hide");
        visible = false;
    }
    void focus() override { calls << QStringLiteral("focus"); }
    void minimize() override
    {
        calls << QStringLiteral("minimize");
        minimized = true;
    }
    void maximize() override
    {
        calls << QStringLiteral("maximize");
        maximized = true;
    }
    void unmaximize() override
    {
        calls << QStringLiteral("unmaximize");
        maximized = false;
    }
    void center() override { calls << QStringLiteral("center"); }
    void requestClose() override
    {
        calls << QStringLiteral("requestClose");
        Q_EMIT windowEvent(Event::Close);
    }
    bool isVisible() const override { return visible; }
    bool isMinimized() const override { return minimized; }
    bool isMaximized() const override { return maximized; }
    bool isFullScreen() const override { return fullScreen; }
    void setPreventClose(bool prevent) override
    {
        calls << QStringLiteral("setPreventClose:%1").arg(prevent);
        preventClose = prevent;
    }
    bool isPreventClose() const override { return preventClose; }
    void startDragging() override { calls << QStringLiteral("startDragging"); }
    void setTitle(const QString& title) override { calls << QStringLiteral("setTitle:") + title; }
    void setSize(const QSize& s) override { calls << QStringLiteral("setSize:%1x%2").arg(s.width()).arg(s.height()); }
    void setMinimumSize(const QSize& s) override { calls << QStringLiteral("setMinimumSize:%1x%2").arg(s.width()).arg(s.height()); }
    void setTitleBarHidden(bool hidden) override { calls << QStringLiteral("setTitleBarHidden:%1").arg(hidden); }
    bool setIcon(const QString& path) override
    {
        calls << QStringLiteral("setIcon:") + path;
        return true;
    }
    // Held until the test calls becomeReady().
    void waitUntilReadyToShow(std::function<void()> ready) override { pendingReady = std::move(ready); }

    void becomeReady()
    {
        if (auto ready = std::exchange(pendingReady, {}))
            ready();
    }
    int count(const QString& call) const { return int(calls.count(call)); }
};
