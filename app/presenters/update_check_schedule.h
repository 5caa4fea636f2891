#pragma once

// The shell's update checks: one 2 s after the shell starts, then every 6 hours, and the
// profile page's manual check. A forced update is prompted at every automatic check while no
// prompt is open; an optional one only once the last "Later" is more than 24 hours old.
//
// Threads: main thread. Timers belong to this object; nothing runs after it is destroyed.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/startup/desktop/update_info.h"

#include <qcoro/qcorotask.h>

#include <QObject>

#include <functional>
#include <optional>

class UpdateCheckSchedule : public QObject {
    Q_OBJECT
public:
    static constexpr Duration kFirstCheck = std::chrono::seconds(2);
    static constexpr Duration kEvery = std::chrono::hours(6);
    static constexpr qint64 kSkipWindowMs = 86'400'000;

    struct Neighbours {
        Clock* clock = nullptr;
        // UpdateService.checkUpdate: none on any failure.
        std::function<Future<std::optional<UpdateInfo>>()> checkUpdate;
        // The last "Later" in ms since the epoch (0 when absent).
        std::function<qint64()> lastSkipMs;
        // Opens the update prompt over the shell; withSkip gives it UpdateService.recordSkip
        // as its skip action. Completes when the prompt has closed.
        std::function<Future<void>(const UpdateInfo& info, bool withSkip)> showPrompt;
        // The up-to-date info toast of the manual check.
        std::function<void()> showUpToDate;
    };

    explicit UpdateCheckSchedule(Neighbours neighbours, QObject* parent = nullptr);
    ~UpdateCheckSchedule() override;

    // RootShellNew.scheduleUpdateChecks.
    void start();
    // RootShellNew.checkForUpdates.
    QCoro::Task<void> checkNow();
    bool promptOpen() const { return m_promptOpen; }

private:
    QCoro::Task<void> automaticCheck();
    void openPrompt(const UpdateInfo& info, bool withSkip);
    Clock& clock() const { return m_n.clock ? *m_n.clock : Clock::instance(); }

    Neighbours m_n;
    bool m_promptOpen = false;
    TimerHandle m_first;
    TimerHandle m_periodic;
};
