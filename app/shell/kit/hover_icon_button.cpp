#include "app/shell/kit/hover_icon_button.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/theme/clock_animation.h"
#include "app/shell/theme/theme_scope.h"

#include <QMouseEvent>
#include <QPainter>

HoverIconButton::HoverIconButton(char32_t icon, std::function<void()> onPressed, ColorRole hoverBackground, ColorRole iconColor,
    ColorRole hoverIconColor, QWidget* parent)
    : QWidget(parent)
    , m_icon(icon)
    , m_onPressed(std::move(onPressed))
    , m_hoverBackground(std::move(hoverBackground))
    , m_iconColor(std::move(iconColor))
    , m_hoverIconColor(std::move(hoverIconColor))
    , m_fade(new ClockAnimation(kFade, this))
{
    connect(m_fade, &ClockAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    setFixedSize(46, 32);
    setAttribute(Qt::WA_Hover);
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));
}

QRgb HoverIconButton::currentBackground() const
{
    // From transparent to the hover background and back, channel by channel.
    return m_hoverBackground ? lerpColor(0, m_hoverBackground(AppColors::of(this)), m_fade->value()) : 0;
}

QRgb HoverIconButton::currentIconColor() const
{
    const AppColors c = AppColors::of(this);
    return m_hovered && m_hoverIconColor ? m_hoverIconColor(c) : m_iconColor(c);
}

void HoverIconButton::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    m_hovered = true;
    m_fade->forward();
    update();
}

void HoverIconButton::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    m_hovered = false;
    m_fade->reverse();
    update();
}

// Taken here, so a press on a title-bar button never reaches the bar and starts a window drag.
void HoverIconButton::mousePressEvent(QMouseEvent* event)
{
    event->accept();
}

void HoverIconButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onPressed)
        m_onPressed();
}

void HoverIconButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (const QRgb bg = currentBackground())
        painter.fillRect(rect(), QColor::fromRgba(bg));
    paintIcon(painter, rect(), m_icon, 16, currentIconColor());
}
