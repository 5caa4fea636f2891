#include "app/shell/kit/progress_ring.h"

#include "app/shell/theme/theme_scope.h"

#include <QPainter>

ProgressRing::ProgressRing(ColorRole color, double stroke, QWidget* parent)
    : QWidget(parent)
    , m_color(std::move(color))
    , m_stroke(stroke)
{
    setObjectName(QStringLiteral("progress_ring"));
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));
}

ProgressRing::~ProgressRing()
{
    m_timer.cancel();
}

void ProgressRing::setValue(std::optional<double> value)
{
    m_value = value;
    updateTimer();
    update();
}

void ProgressRing::updateTimer()
{
    const bool spin = !m_value && isVisible();
    if (spin && !m_timer.isActive()) {
        m_timer = Clock::instance().periodic(Duration(33), this, [this] {
            m_angle = (m_angle + 12) % 360;
            update();
        });
    } else if (!spin) {
        m_timer.cancel();
    }
}

void ProgressRing::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    updateTimer();
}

void ProgressRing::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    updateTimer();
}

void ProgressRing::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor::fromRgba(m_color(AppColors::of(this))), m_stroke, Qt::SolidLine, Qt::RoundCap));
    const QRectF r = QRectF(rect()).adjusted(m_stroke, m_stroke, -m_stroke, -m_stroke);
    if (m_value)
        painter.drawArc(r, 90 * 16, int(-*m_value * 360 * 16));
    else
        painter.drawArc(r, -m_angle * 16, 270 * 16);
}
