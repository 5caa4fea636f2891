#pragma once

// The work that waits for the first frame and the start-up prerequisites: the desktop
// window is created and shown (with the tray), then the idle policies and the working-set
// trim start. A failed prerequisite is reported and skips everything, so the runner shows
// its window itself later. Each task catches its own errors.
//
// Threads: main thread. Runs once per process.

#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <exception>
#include <functional>

class StartupTracer;

class PostFirstFrameMaintenance {
public:
    struct Steps {
        std::function<Future<void>()> prepareDesktopFrame;
        std::function<Future<void>()> initDesktopWindow;
        std::function<void()> installIdlePolicies;
        std::function<void()> installMemoryTrim;
        // reportStartupIssue (code, message, error): never fails, bounded.
        std::function<Future<void>(const QString& code, const QString& message, std::exception_ptr error)> reportIssue;
        std::function<void(const QString& line)> console;
    };

    PostFirstFrameMaintenance(Steps steps, StartupTracer& tracer);

    // The post-frame callback: marks the first frame, starts the early frame preparation and
    // the maintenance; nothing waits for them.
    void onFirstFrame(qint64 launchElapsedMs, Future<void> prerequisites);

    // Never fails.
    QCoro::Task<void> run(Future<void> prerequisites);

    // Completes once the desktop window task has ended (shown or failed), or at once when the
    // prerequisites failed: the security checks wait for it, so their first, blocking steps
    // never hold the window back.
    Future<void> windowSettled() const { return m_windowSettled.future(); }

private:
    QCoro::Task<void> desktopWindowTask();
    void settleWindow();

    Steps m_steps;
    StartupTracer& m_tracer;
    Completer<void> m_windowSettled;
};
