#include "app/shell/kit/window_control_button.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/theme/color_math.h"

#include <QMouseEvent>
#include <QPainter>

WindowControlButton::WindowControlButton(
    const QString& key, const QString& tooltip, QRgb color, char32_t icon, std::function<void()> onPressed, QWidget* parent)
    : QWidget(parent)
    , m_color(color)
    , m_icon(icon)
    , m_onPressed(std::move(onPressed))
{
    setObjectName(key);
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setFixedSize(28, 32);
    setAttribute(Qt::WA_Hover);
}

void WindowControlButton::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    m_hovered = true;
    update();
}

void WindowControlButton::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    m_hovered = false;
    update();
}

void WindowControlButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onPressed)
        m_onPressed();
}

void WindowControlButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(width() / 2.0 - 6, height() / 2.0 - 6, 12, 12);
    painter.setBrush(QColor::fromRgba(m_color));
    painter.setPen(QPen(QColor::fromRgba(colorAtPercent(m_color, 80)), 0.5));
    painter.drawEllipse(circle);
    if (m_hovered)
        paintIcon(painter, circle.toRect(), m_icon, 8, colorAtPercent(0xFF000000, 50));
}
