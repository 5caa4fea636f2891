/*
 * Carries out the start-up work put off until the first frame is drawn. onFirstFrame marks the
 * frame and spawns run(), which waits for the prerequisites, starts the window, subscription and
 * entry-pool tasks side by side, and awaits all three before it wires the bundle runtime, idle
 * policies and memory trim. Each task catches the errors of its own step, so one failed step does
 * not cancel the others. m_userSubscriptionsDeferred carries a postponed load from the first
 * subscription task to the later one.
 */
#include "app/startup/post_first_frame_maintenance.h"

#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/startup/startup_tracer.h"
#include "app/storage/secure/secure_storage_adoption_deferred_error.h"
#include "app/storage/secure/secure_storage_locked_error.h"

PostFirstFrameMaintenance::PostFirstFrameMaintenance(Steps steps, StartupTracer& tracer)
    : m_steps(std::move(steps))
    , m_tracer(tracer)
{
    if (!m_steps.console)
        m_steps.console = [](const QString& line) { consolePrint(line); };
}

void PostFirstFrameMaintenance::onFirstFrame(qint64 launchElapsedMs, Future<void> prerequisites)
{
    m_steps.console(QStringLiteral("[Main] T=") + QString::number(launchElapsedMs) + QStringLiteral("ms first frame rendered"));
    m_tracer.mark(QStringLiteral("quellin.first_frame"));
    // This step is optional and not awaited: run() is spawned whether or not the preparation has
    // finished. The callback captures this, so the object must outlive the preparation.
    if (m_steps.prepareDesktopFrame) {
        const Future<void> prepared = m_steps.prepareDesktopFrame();
        prepared.onReady([prepared, this] {
            if (prepared.hasError())
                m_steps.console(QStringLiteral("[Main] Early desktop frame preparation failed: ") + describeException(prepared.error()));
        });
    }
    spawn(run(std::move(prerequisites)), QStringLiteral("post-first-frame maintenance"));
}

// The exception pointer is taken by value, so the coroutine's frame keeps the error alive while
// the report is awaited.
QCoro::Task<void> PostFirstFrameMaintenance::reportUserSubscriptionFailure(std::exception_ptr error)
{
    co_await m_steps.reportIssue(
        QStringLiteral("startup_user_subscription_init_failure"), QStringLiteral("UserSubscriptionService.init failed"), error);
    m_steps.console(QStringLiteral("[Main] User subscription init error: ") + describeException(error));
}

QCoro::Task<void> PostFirstFrameMaintenance::userSubscriptionsTask()
{
    m_tracer.mark(QStringLiteral("user_subscription.init.start"));
    // C++ allows no co_await inside a catch handler, so the error is kept here and reported after
    // the block; the other tasks do the same.
    std::exception_ptr failure;
    try {
        co_await m_steps.loadUserSubscriptions();
        m_tracer.mark(QStringLiteral("user_subscription.init.ready"));
    } catch (const SecureStorageLockedError& locked) {
        // Locked storage is a postponement, not a failure: no issue is reported, and the flag has
        // deferredUserSubscriptions load again after the unlock.
        m_userSubscriptionsDeferred = true;
        m_tracer.mark(QStringLiteral("user_subscription.init.locked"), locked.detail());
    } catch (const SecureStorageAdoptionDeferredError&) {
        m_userSubscriptionsDeferred = true;
        m_tracer.mark(QStringLiteral("user_subscription.init.deferred"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await reportUserSubscriptionFailure(failure);
}

QCoro::Task<void> PostFirstFrameMaintenance::deferredUserSubscriptions()
{
    // run() spawns this only after userSubscriptionsTask has ended, so the flag has its final
    // value here.
    if (m_userSubscriptionsDeferred) {
        std::exception_ptr failure;
        try {
            co_await m_steps.loadUserSubscriptionsAfterUnlock();
            m_tracer.mark(QStringLiteral("user_subscription.init.ready"), QStringLiteral("after_unlock"));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            co_await reportUserSubscriptionFailure(failure);
    }
    // Runs with or without a deferred load, and after it when there is one, so the merge restores
    // wait for the unlock too. A failed load does not stop them.
    try {
        m_steps.startMergeRestores();
    } catch (...) {
        m_steps.console(QStringLiteral("[Main] User subscription init error: ") + describeException(std::current_exception()));
    }
}

QCoro::Task<void> PostFirstFrameMaintenance::entryPoolTask()
{
    m_tracer.mark(QStringLiteral("entry_pool.init.start"));
    std::exception_ptr failure;
    try {
        // The check avoids a second subscription when the pool already has one; the subscription
        // is in place before the cache is restored.
        if (!m_steps.entryPoolSubscribed())
            m_steps.subscribeEntryPool();
        co_await m_steps.restoreEntryPoolCache();
        m_tracer.mark(QStringLiteral("entry_pool.init.ready"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        m_steps.console(QStringLiteral("[Main] Entry pool init error: ") + describeException(failure));
}

QCoro::Task<void> PostFirstFrameMaintenance::desktopWindowTask()
{
    m_tracer.mark(QStringLiteral("desktop_window.init.start"));
    std::exception_ptr failure;
    try {
        co_await m_steps.initDesktopWindow();
        m_tracer.mark(QStringLiteral("desktop_window.init.ready"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await m_steps.reportIssue(
            QStringLiteral("startup_desktop_window_failure"), QStringLiteral("Desktop window initialization failed"), failure);
        m_steps.console(QStringLiteral("[Main] Desktop window init error: ") + describeException(failure));
    }
    // Reached after a failed initialization as well, since anything waiting for m_windowSettled
    // would otherwise be left waiting.
    settleWindow();
}

void PostFirstFrameMaintenance::settleWindow()
{
    // The promise is completed once; a further call finds it ready and does nothing.
    if (!m_windowSettled.future().isReady())
        m_windowSettled.complete();
}

void PostFirstFrameMaintenance::wireBundleRuntime()
{
    const BundleRuntimeHooks& bundles = m_steps.bundles;
    const ConsoleLine console = m_steps.console;
    BundleHookLines lines;
    lines.keyUnavailable = [](const QString& error) {
        return QStringLiteral("[Main] sessionKeyHexProvider: master key unavailable (") + error
            + QStringLiteral(") \u2014 LKG install skipped this cycle");
    };
    lines.hookWired = QStringLiteral("[Main] BundleRuntimeService kill-switch disconnect hook wired");
    lines.providerWired = QStringLiteral("[Main] BundleRuntimeService session-key provider wired");
    installBundleRuntimeHooks(bundles, m_tracer, console, lines);
    try {
        // Polling starts only after the hook installation above has returned. If the start throws,
        // the ready mark is left out and run() still goes on to the idle policies.
        bundles.startPeriodicPoll();
        console(QStringLiteral("[Main] BundleRuntimeService periodic poll started"));
        m_tracer.mark(QStringLiteral("bundle_runtime.poll.ready"));
    } catch (...) {
        console(QStringLiteral("[Main] Failed to start bundle runtime poll: ") + describeException(std::current_exception()));
    }
}

QCoro::Task<void> PostFirstFrameMaintenance::run(Future<void> prerequisites)
{
    std::exception_ptr failure;
    try {
        co_await prerequisites;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Failed prerequisites end the maintenance here: no task starts and nothing is wired, but
        // the window still counts as settled.
        co_await m_steps.reportIssue(QStringLiteral("startup_post_frame_prerequisite_failure"),
            QStringLiteral("Post-frame maintenance prerequisite failed"), failure);
        settleWindow();
        co_return;
    }
    // Together; each catches its own errors. The window goes first: the others run while it
    // waits for the runner, so they never hold the first shown frame back.
    const Future<void> window = toFuture(desktopWindowTask());
    const Future<void> subscriptions = toFuture(userSubscriptionsTask());
    const Future<void> entryPool = toFuture(entryPoolTask());
    // All three are already under way, so the order of these waits does not matter: tasks of 3, 1
    // and 2 s take about 3 s together, not 6.
    co_await subscriptions;
    co_await entryPool;
    co_await window;
    // Spawned rather than awaited, because an unlock may come much later or not at all, and the
    // wiring below must not wait for it.
    spawn(deferredUserSubscriptions(), QStringLiteral("deferred user subscriptions"));

    wireBundleRuntime();
    // Separate try blocks let the memory trim be installed even when the idle policies fail.
    try {
        m_steps.installIdlePolicies();
    } catch (...) {
        m_steps.console(
            QStringLiteral("[Main] Failed to install the desktop idle policies: ") + describeException(std::current_exception()));
    }
    try {
        m_steps.installMemoryTrim();
        m_tracer.mark(QStringLiteral("memory_trim.ready"));
    } catch (...) {
        m_steps.console(QStringLiteral("[Main] Failed to install the Windows memory trim: ") + describeException(std::current_exception()));
    }
}
