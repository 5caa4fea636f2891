#pragma once

// The work that waits for the first frame and the start-up prerequisites: the user's own
// subscriptions, the entry pool and the desktop window (shown with the tray) come up
// together; then the bundle runtime's hooks and poll, the idle policies and the working-set
// trim. A failed prerequisite is reported and skips everything, so the runner shows its
// window itself later. Each task catches its own errors.
//
// Threads: main thread. Runs once per process.

#include "app/runtime/future.h"
#include "app/startup/bundle_runtime_wiring.h"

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
        // The user's own subscriptions: the load, the load once the storage unlocks, and the
        // background merge-restores (theirs and the plan-order fences').
        std::function<Future<void>()> loadUserSubscriptions;
        std::function<Future<void>()> loadUserSubscriptionsAfterUnlock;
        std::function<void()> startMergeRestores;
        // The entry pool: its subscription to the version signal, then its cached snapshot.
        std::function<bool()> entryPoolSubscribed;
        std::function<void()> subscribeEntryPool;
        std::function<Future<void>()> restoreEntryPoolCache;
        BundleRuntimeHooks bundles;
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
    QCoro::Task<void> userSubscriptionsTask();
    QCoro::Task<void> deferredUserSubscriptions();
    QCoro::Task<void> reportUserSubscriptionFailure(std::exception_ptr error);
    QCoro::Task<void> entryPoolTask();
    QCoro::Task<void> desktopWindowTask();
    void wireBundleRuntime();
    void settleWindow();

    Steps m_steps;
    StartupTracer& m_tracer;
    Completer<void> m_windowSettled;
    // The load was refused by a locked or deferred storage; it runs again after the unlock.
    bool m_userSubscriptionsDeferred = false;
};
