#pragma once

// The runner's main window. It hosts the application's view as its only child, serves the
// window-geometry channel, forwards power events to the application, and shows itself
// only when the application has not done so 8 s after creation.

#include "app/platform/method_channel.h"
#include "app/runtime/clock.h"
#include "runner/qt_native_window.h"
#include "runner/window_geometry_handler.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

class HostWindow : public QWidget {
    Q_OBJECT
public:
    // Builds the hosted view for the host window; nullptr when it cannot be created.
    using ViewFactory = std::function<QWidget*(QWidget* host, const QStringList& arguments)>;

    static constexpr Duration kShowFallbackDelay = std::chrono::milliseconds(8000);

    HostWindow(ViewFactory viewFactory, QStringList arguments, Clock& clock = Clock::instance());
    ~HostWindow() override;

    // Creates the hidden window at origin with size (logical pixels) and its content.
    bool create(const QString& title, const QPoint& origin, const QSize& size);
    void setQuitOnClose(bool quit) { m_quitOnClose = quit; }

    // Sends one power event ("systemWillSleep", "systemDidWake") to the application.
    void notifyPower(const QString& method);

    // A later start asked for this window: show or restore it, bring it into view and forward.
    bool activateFromSecondInstance();

    bool showFallbackArmed() const { return m_showFallback.isActive(); }

protected:
    bool event(QEvent* event) override;

private:
    bool onCreated();
    void moveIntoPrimaryWorkArea();

    ViewFactory m_viewFactory;
    QStringList m_arguments;
    Clock& m_clock;
    QWidget* m_view = nullptr;
    QtNativeWindow m_native;
    WindowGeometryHandler m_geometry;
    MethodChannel m_geometryChannel;
    TimerHandle m_showFallback;
    bool m_quitOnClose = false;
};
