#include "app/shell/theme/clock_animation.h"

#include <algorithm>

ClockAnimation::ClockAnimation(Duration duration, QObject* parent)
    : QObject(parent)
    , m_duration(duration)
{
}

ClockAnimation::~ClockAnimation()
{
    m_timer.cancel();
}

double ClockAnimation::value() const
{
    const QEasingCurve& curve = (m_direction < 0 && m_reverseCurve) ? *m_reverseCurve : m_curve;
    return curve.valueForProgress(m_progress);
}

void ClockAnimation::forward()
{
    run(1);
}

void ClockAnimation::reverse()
{
    run(-1);
}

void ClockAnimation::jumpToEnd()
{
    m_timer.cancel();
    m_direction = 1;
    m_progress = 1.0;
    emit valueChanged(value());
    emit finished();
}

void ClockAnimation::stop()
{
    m_timer.cancel();
}

void ClockAnimation::run(int direction)
{
    m_timer.cancel();
    m_direction = direction;
    const double target = direction > 0 ? 1.0 : 0.0;
    if (m_duration <= Duration(0) || m_progress == target) {
        m_progress = target;
        emit valueChanged(value());
        emit finished();
        return;
    }
    m_startedAt = Clock::instance().monotonicNow();
    m_startProgress = m_progress;
    m_timer = Clock::instance().periodic(kFrame, this, [this] { tick(); });
}

void ClockAnimation::tick()
{
    const double elapsed = double((Clock::instance().monotonicNow() - m_startedAt).count()) / double(m_duration.count());
    m_progress = std::clamp(m_startProgress + m_direction * elapsed, 0.0, 1.0);
    const bool done = m_direction > 0 ? m_progress >= 1.0 : m_progress <= 0.0;
    if (done)
        m_timer.cancel();
    emit valueChanged(value());
    if (done)
        emit finished();
}
