#pragma once

// An entrance: after a delay the child fades in while sliding up from a fraction of its own
// height below. Under reduced motion it appears fully when the delay ends.

#include "app/runtime/clock.h"

#include <QPointF>
#include <QWidget>

class ClockAnimation;
class QGraphicsOpacityEffect;

class FadeSlideIn : public QWidget {
    Q_OBJECT
public:
    FadeSlideIn(QWidget* child, Duration delay, Duration duration, QPointF beginOffset = QPointF(0, 0.1), QWidget* parent = nullptr);
    ~FadeSlideIn() override;

    double opacity() const;
    // The current offset of the child in pixels.
    QPoint offset() const;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void apply();

    QWidget* m_child;
    QPointF m_begin;
    ClockAnimation* m_animation;
    QGraphicsOpacityEffect* m_effect;
    TimerHandle m_delay;
};
