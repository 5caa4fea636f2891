#pragma once

// Quitting is safe only once the tunnel teardown is confirmed: the process exits after a
// confirmed disconnect (or a confirmed join of the retained cleanup within 30 s); otherwise
// the window is shown again and the exit is refused. Every way out of the application goes
// through here, so no quit leaves a tunnel or a system proxy behind.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>

enum class TrayQuitOutcome { exited, deferredTeardownUnfinished };
QString toString(TrayQuitOutcome outcome);

class TrayQuitCoordinator {
public:
    struct Actions {
        std::function<Future<bool>()> disconnect;
        std::function<Future<bool>(Duration budget)> joinRetainedCleanup;
        std::function<void()> showWindow;
        std::function<void()> clearPreventClose;
        std::function<void()> exitProcess;
    };

    static constexpr Duration kBudget = std::chrono::seconds(30);

    explicit TrayQuitCoordinator(Actions actions)
        : m_actions(std::move(actions))
    {
    }

    // A quit while one runs joins it.
    Future<TrayQuitOutcome> quit();
    bool isRunning() const { return m_running.has_value(); }

private:
    QCoro::Task<TrayQuitOutcome> body();

    Actions m_actions;
    std::optional<Future<TrayQuitOutcome>> m_running;
};
