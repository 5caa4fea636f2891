#include "app/shell/kit/rounded_box.h"

#include "app/shell/theme/theme_scope.h"

#include <QGraphicsEffect>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>

// Draws the box's shadows in its parent, around the box, then the box itself.
class BoxShadowEffect : public QGraphicsEffect {
public:
    // Enough room for the largest shadow of the kit (blur 30 with an offset of 10).
    static constexpr int kReach = 44;

    explicit BoxShadowEffect(RoundedBox* box)
        : QGraphicsEffect(box)
        , m_box(box)
    {
    }

    QRectF boundingRectFor(const QRectF& rect) const override { return rect.adjusted(-kReach, -kReach, kReach, kReach); }

protected:
    void draw(QPainter* painter) override
    {
        const QRectF source = sourceBoundingRect(Qt::LogicalCoordinates);
        const QRectF inner = m_box->boxRect();
        const QRectF box = inner.translated(source.topLeft());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        paintBoxShadows(*painter, box, m_box->radius(), m_box->shadows());
        painter->restore();
        drawSource(painter);
    }

private:
    RoundedBox* m_box;
};

void paintBoxShadows(QPainter& painter, const QRectF& box, double radius, const QList<BoxShadow>& shadows)
{
    for (const BoxShadow& shadow : shadows) {
        const int steps = qMax(1, shadow.blur / 3);
        for (int i = 0; i < steps; ++i) {
            QColor c = QColor::fromRgba(shadow.color);
            c.setAlphaF(c.alphaF() / steps);
            QPainterPath path;
            const double grow = shadow.spread + double(i * shadow.blur) / steps / 2.0;
            path.addRoundedRect(box.translated(shadow.offset).adjusted(-grow, -grow, grow, grow), radius + grow, radius + grow);
            painter.fillPath(path, c);
        }
    }
}

RoundedBox::RoundedBox(QWidget* parent)
    : QWidget(parent)
{
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));
}

void RoundedBox::setShadows(std::function<QList<BoxShadow>()> shadows)
{
    m_shadows = std::move(shadows);
    if (m_shadows && !graphicsEffect()) {
        m_shadowEffect = new BoxShadowEffect(this);
        setGraphicsEffect(m_shadowEffect);
    }
    update();
}

bool RoundedBox::drawsShadowsOutside() const
{
    return m_shadowEffect && graphicsEffect() == m_shadowEffect;
}

QRectF RoundedBox::boxRect() const
{
    return QRectF(rect()).adjusted(m_borderWidth / 2, m_borderWidth / 2, -m_borderWidth / 2, -m_borderWidth / 2);
}

void RoundedBox::setOpacity(double opacity)
{
    m_opacity = opacity;
    if (opacity >= 1.0) {
        if (!drawsShadowsOutside())
            setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(effect);
    }
    effect->setOpacity(opacity);
}

void RoundedBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppColors colors = AppColors::of(this);
    const QRectF box = boxRect();
    // Without the shadow effect (another effect took its place) there is no room for the
    // shadows: inside the widget's own rectangle they would only grey its corners.
    QPainterPath path;
    path.addRoundedRect(box, m_radius, m_radius);
    if (m_fill)
        painter.fillPath(path, QColor::fromRgba(m_fill(colors)));
    if (m_border && m_borderWidth > 0) {
        painter.setPen(QPen(QColor::fromRgba(m_border(colors)), m_borderWidth));
        painter.drawPath(path);
    }
}
