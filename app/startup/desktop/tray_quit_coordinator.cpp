/*
 * Quits from the tray, exiting only once the tunnel's teardown is confirmed. quit() lets one run
 * go at a time and gives its future to callers who arrive meanwhile. The run disconnects first;
 * without a confirmation it shows the window and waits a second time, for the retained cleanup. If
 * that is not confirmed either, the process stays up and a later quit starts again from the
 * disconnect.
 */
#include "app/startup/desktop/tray_quit_coordinator.h"

#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"

QString toString(TrayQuitOutcome outcome)
{
    return outcome == TrayQuitOutcome::exited ? QStringLiteral("TrayQuitOutcome.exited")
                                              : QStringLiteral("TrayQuitOutcome.deferredTeardownUnfinished");
}

Future<TrayQuitOutcome> TrayQuitCoordinator::quit()
{
    if (m_running) {
        appLog(QStringLiteral("[TrayQuit] quit already waiting on the running teardown; joining it instead of starting a second one"));
        return *m_running;
    }
    Future<TrayQuitOutcome> running = toFuture(body());
    // Only an unfinished run is kept for joining; one that ended without suspending leaves the
    // slot empty.
    if (!running.isReady()) {
        m_running = running;
        running.onReady([this, running] {
            // The comparison keeps this callback from clearing a slot that holds a different run.
            if (m_running && m_running->sameAs(running))
                m_running.reset();
        });
    }
    return running;
}

QCoro::Task<TrayQuitOutcome> TrayQuitCoordinator::body()
{
    bool confirmed = false;
    try {
        // A false result and an exception lead the same way: both leave the teardown unconfirmed.
        confirmed = co_await m_actions.disconnect();
    } catch (...) {
        appLog(QStringLiteral("[TrayQuit] disconnect threw: ") + describeException(std::current_exception()));
        confirmed = false;
    }

    if (!confirmed) {
        appLog(QStringLiteral("[TrayQuit] teardown not confirmed within the disconnect budget; showing the window and joining the "
                              "retained cleanup for 30s rather than exiting mid-teardown"));
        // Showing the window has its own handler, so a failure there does not skip the wait for
        // the cleanup.
        try {
            m_actions.showWindow();
        } catch (...) {
            appLog(QStringLiteral("[TrayQuit] could not show the window: ") + describeException(std::current_exception()));
        }
        try {
            confirmed = co_await m_actions.joinRetainedCleanup(kBudget);
        } catch (...) {
            appLog(QStringLiteral("[TrayQuit] joining the retained cleanup threw: ") + describeException(std::current_exception()));
            confirmed = false;
        }
    }

    if (confirmed) {
        // A failure to clear the close guard is logged and does not hold back the exit, since the
        // teardown is already confirmed.
        try {
            m_actions.clearPreventClose();
        } catch (...) {
            appLog(QStringLiteral("[TrayQuit] clearing preventClose failed: ") + describeException(std::current_exception()));
        }
        m_actions.exitProcess();
        co_return TrayQuitOutcome::exited;
    }

    appLog(QStringLiteral("[TrayQuit] refusing to exit: the tunnel teardown is still unconfirmed and exit(0) would abandon it "
                          "half-finished. The window is showing the disconnecting/retry state; quit again once it clears."));
    co_return TrayQuitOutcome::deferredTeardownUnfinished;
}
