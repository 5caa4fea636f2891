#include "app/shell/kit/rounded_box.h"

#include "app/shell/theme/theme_scope.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>

RoundedBox::RoundedBox(QWidget *parent) : QWidget(parent)
{
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));
}

void RoundedBox::setOpacity(double opacity)
{
    m_opacity = opacity;
    if (opacity >= 1.0) {
        setGraphicsEffect(nullptr);
        return;
    }
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(effect);
    }
    effect->setOpacity(opacity);
}

void RoundedBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppColors colors = AppColors::of(this);
    const QRectF box = QRectF(rect()).adjusted(m_borderWidth / 2, m_borderWidth / 2, -m_borderWidth / 2, -m_borderWidth / 2);
    // Shadows are drawn inside the widget's own rectangle as soft rings below the box; the
    // widget leaves no outer margin, so they read as a light edge glow.
    for (const BoxShadow &shadow : shadows()) {
        const int steps = qMax(1, shadow.blur / 3);
        for (int i = 0; i < steps; ++i) {
            QColor c = QColor::fromRgba(shadow.color);
            c.setAlphaF(c.alphaF() / steps);
            QPainterPath path;
            const double grow = shadow.spread + double(i * shadow.blur) / steps / 2.0;
            path.addRoundedRect(box.translated(shadow.offset).adjusted(-grow, -grow, grow, grow), m_radius + grow, m_radius + grow);
            painter.fillPath(path, c);
        }
    }
    QPainterPath path;
    path.addRoundedRect(box, m_radius, m_radius);
    if (m_fill)
        painter.fillPath(path, QColor::fromRgba(m_fill(colors)));
    if (m_border && m_borderWidth > 0) {
        painter.setPen(QPen(QColor::fromRgba(m_border(colors)), m_borderWidth));
        painter.drawPath(path);
    }
}
