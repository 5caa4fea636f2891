#include "app/shell/kit/hover_card.h"

#include "app/shell/kit/motion.h"
#include "app/shell/theme/clock_animation.h"
#include "app/shell/theme/theme_scope.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

QList<BoxShadow> cardShadows(const QWidget* widget, bool elevated, bool highlighted)
{
    if (!elevated)
        return {};
    const AppColors colors = AppColors::of(widget);
    if (!ThemeScope::instance().isLight()) {
        QList<BoxShadow> list { { colorAtPercent(0xFF000000, 28), QPoint(0, 6), 18, -2 } };
        if (highlighted)
            list.append({ colorAtPercent(colors.accent, 14), QPoint(0, 8), 24, -7 });
        return list;
    }
    QList<BoxShadow> list { { colorAtPercent(0xFF000000, 7), QPoint(0, 2), 7, -2 },
        { colorAtPercent(0xFF344054, 16), QPoint(0, 11), 26, -6 } };
    if (highlighted)
        list.append({ colorAtPercent(colors.accent, 16), QPoint(0, 10), 30, -8 });
    return list;
}

HoverCard::HoverCard(double cornerRadius, bool interactive, QWidget* parent)
    : RoundedBox(parent)
    , m_interactive(interactive)
    , m_animation(new ClockAnimation(Duration(150), this))
{
    setRadius(cornerRadius);
    m_animation->setCurve(motion::easeOutCubic());
    connect(m_animation, &ClockAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    setShadows([this] {
        const bool light = ThemeScope::instance().isLight();
        QList<BoxShadow> base = cardShadows(this, light, false);
        if (light && m_interactive && glow() > 0) {
            QList<BoxShadow> lit = cardShadows(this, light, true);
            BoxShadow extra = lit.last();
            extra.color = colorWithOpacity(extra.color, qAlpha(extra.color) * glow());
            base.append(extra);
        }
        return base;
    });
    // A non-interactive card ignores the pointer.
    setAttribute(Qt::WA_Hover, interactive);
}

double HoverCard::glow() const
{
    return m_animation->value();
}

void HoverCard::setHovered(bool hovered)
{
    if (!m_interactive || hovered == m_hovered)
        return;
    m_hovered = hovered;
    m_animation->setDuration(animationDuration(this, Duration(150)));
    if (hovered)
        m_animation->forward();
    else
        m_animation->reverse();
}

void HoverCard::enterEvent(QEnterEvent* event)
{
    RoundedBox::enterEvent(event);
    setHovered(true);
}

void HoverCard::leaveEvent(QEvent* event)
{
    RoundedBox::leaveEvent(event);
    setHovered(false);
}
