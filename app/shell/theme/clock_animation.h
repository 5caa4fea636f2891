#pragma once

// A 0 -> 1 animation driven by the runtime clock, so tests move it with virtual time.
// value() is the progress through the curve of the current direction.
//
// Threads: main thread. valueChanged() and finished() are emitted from clock ticks, or
// synchronously from forward()/reverse() when the duration is zero.

#include "app/runtime/clock.h"

#include <QEasingCurve>
#include <QObject>

class ClockAnimation : public QObject {
    Q_OBJECT
public:
    explicit ClockAnimation(Duration duration, QObject* parent = nullptr);
    ~ClockAnimation() override;

    void setDuration(Duration duration) { m_duration = duration; }
    Duration duration() const { return m_duration; }
    void setCurve(const QEasingCurve& curve) { m_curve = curve; }
    void setReverseCurve(const QEasingCurve& curve) { m_reverseCurve = curve; }

    void forward();
    void reverse();
    void jumpToEnd();
    void stop();

    bool isRunning() const { return m_timer.isActive(); }
    double progress() const { return m_progress; }
    double value() const;

    // Frame interval of the ticks.
    static constexpr Duration kFrame { 16 };

signals:
    void valueChanged(double value);
    void finished();

private:
    void run(int direction);
    void tick();

    Duration m_duration;
    QEasingCurve m_curve { QEasingCurve::Linear };
    std::optional<QEasingCurve> m_reverseCurve;
    TimerHandle m_timer;
    Duration m_startedAt { 0 };
    double m_startProgress = 0.0;
    double m_progress = 0.0;
    int m_direction = 1;
};
