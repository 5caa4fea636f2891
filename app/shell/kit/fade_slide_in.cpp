#include "app/shell/kit/fade_slide_in.h"

#include "app/shell/kit/motion.h"
#include "app/shell/theme/clock_animation.h"

#include <QGraphicsOpacityEffect>

FadeSlideIn::FadeSlideIn(QWidget* child, Duration delay, Duration duration, QPointF beginOffset, QWidget* parent)
    : QWidget(parent)
    , m_child(child)
    , m_begin(beginOffset)
    , m_animation(new ClockAnimation(duration, this))
{
    m_child->setParent(this);
    m_animation->setCurve(motion::easeOut());
    m_effect = new QGraphicsOpacityEffect(m_child);
    m_child->setGraphicsEffect(m_effect);
    connect(m_animation, &ClockAnimation::valueChanged, this, &FadeSlideIn::apply);
    apply();
    m_delay = Clock::instance().singleShot(delay, this, [this] {
        if (prefersReducedMotion(this))
            m_animation->jumpToEnd();
        else
            m_animation->forward();
    });
}

FadeSlideIn::~FadeSlideIn()
{
    m_delay.cancel();
}

double FadeSlideIn::opacity() const
{
    return m_animation->value();
}

QPoint FadeSlideIn::offset() const
{
    const double rest = 1.0 - m_animation->value();
    return QPoint(int(m_begin.x() * rest * m_child->width()), int(m_begin.y() * rest * m_child->height()));
}

QSize FadeSlideIn::sizeHint() const
{
    return m_child->sizeHint();
}

void FadeSlideIn::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_child->resize(size());
    apply();
}

void FadeSlideIn::apply()
{
    m_effect->setOpacity(opacity());
    m_child->move(offset());
}
