#include "app/startup/post_first_frame_maintenance.h"

#include "app/diagnostics/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/startup/startup_tracer.h"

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
    if (m_steps.prepareDesktopFrame) {
        const Future<void> prepared = m_steps.prepareDesktopFrame();
        prepared.onReady([prepared, this] {
            if (prepared.hasError())
                m_steps.console(QStringLiteral("[Main] Early desktop frame preparation failed: ") + describeException(prepared.error()));
        });
    }
    spawn(run(std::move(prerequisites)), QStringLiteral("post-first-frame maintenance"));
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
}

void PostFirstFrameMaintenance::settleWindow()
{
    if (!m_windowSettled.future().isReady())
        m_windowSettled.complete();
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
        co_await m_steps.reportIssue(QStringLiteral("startup_post_frame_prerequisite_failure"),
            QStringLiteral("Post-frame maintenance prerequisite failed"), failure);
        settleWindow();
        co_return;
    }
    co_await desktopWindowTask();
    settleWindow();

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
