/*
 * Runs update checks on timers or on request and opens at most one prompt per result. Both kinds
 * of check wait for the same checkUpdate function and meet in openPrompt(), whose flag keeps
 * automatic checks quiet until the prompt closes.
 */
#include "app/presenters/update_check_schedule.h"

#include "app/runtime/spawn.h"

#include <QPointer>

UpdateCheckSchedule::UpdateCheckSchedule(Neighbours neighbours, QObject* parent)
    : QObject(parent)
    , m_n(std::move(neighbours))
{
}

UpdateCheckSchedule::~UpdateCheckSchedule()
{
    m_first.cancel();
    m_periodic.cancel();
}

void UpdateCheckSchedule::start()
{
    m_first.cancel();
    m_first = clock().singleShot(kFirstCheck, this, [this] {
        spawn(automaticCheck(), QStringLiteral("update check"));
        // Ends the series of an earlier start(), so that two never run side by side.
        m_periodic.cancel();
        m_periodic = clock().periodic(kEvery, this, [this] { spawn(automaticCheck(), QStringLiteral("update check")); });
    });
}

void UpdateCheckSchedule::openPrompt(const UpdateInfo& info, bool withSkip)
{
    if (!m_n.showPrompt)
        return;
    m_promptOpen = true;
    // The prompt can outlive this object, so the callback holds a guarded pointer.
    const QPointer<UpdateCheckSchedule> self(this);
    Future<void> closed = m_n.showPrompt(info, withSkip);
    closed.onReady([self] {
        if (self)
            self->m_promptOpen = false;
    });
}

QCoro::Task<void> UpdateCheckSchedule::automaticCheck()
{
    if (m_promptOpen || !m_n.checkUpdate)
        co_return;
    const QPointer<UpdateCheckSchedule> self(this);
    Future<std::optional<UpdateInfo>> checking = m_n.checkUpdate();
    const std::optional<UpdateInfo> info = co_await checking;
    // Everything is tested again after the wait: this object may be gone, or a manual check may
    // have opened a prompt meanwhile.
    if (!self || !info || !info->hasUpdate || m_promptOpen)
        co_return;
    if (info->force) {
        openPrompt(*info, false);
        co_return;
    }
    // With no skip recorded, 0 makes the difference the whole time since 1970, so the prompt
    // opens. A skip exactly 86,400,000 ms old still holds it back.
    const qint64 lastSkip = m_n.lastSkipMs ? m_n.lastSkipMs() : 0;
    if (clock().wallNowMs() - lastSkip > kSkipWindowMs)
        openPrompt(*info, true);
}

QCoro::Task<void> UpdateCheckSchedule::checkNow()
{
    if (!m_n.checkUpdate)
        co_return;
    const QPointer<UpdateCheckSchedule> self(this);
    Future<std::optional<UpdateInfo>> checking = m_n.checkUpdate();
    const std::optional<UpdateInfo> info = co_await checking;
    if (!self)
        co_return;
    if (!info || !info->hasUpdate) {
        if (m_n.showUpToDate)
            m_n.showUpToDate();
        co_return;
    }
    // The time of the last skip is not consulted here.
    openPrompt(*info, true);
}
