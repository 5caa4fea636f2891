#pragma once

// The kit's painted surface: a rounded box with a fill, an optional border and optional
// shadows, all read from the palette at paint time. Repaints on every theme change.
// Shadows are drawn around the box, outside its own rectangle, by a graphics effect; a box
// that carries another effect instead (an opacity fade) has no room for them and shows none.

#include "app/shell/kit/color_role.h"

#include <QPointer>
#include <QWidget>

struct BoxShadow {
    QRgb color = 0;
    QPoint offset;
    int blur = 0;
    int spread = 0;
};

class BoxShadowEffect;
class QPainter;

// Paints shadows of a rounded box as soft rings below it (the box is drawn over them).
void paintBoxShadows(QPainter& painter, const QRectF& box, double radius, const QList<BoxShadow>& shadows);

class RoundedBox : public QWidget {
    Q_OBJECT
public:
    explicit RoundedBox(QWidget* parent = nullptr);

    void setFill(ColorRole fill)
    {
        m_fill = std::move(fill);
        update();
    }
    void setBorder(ColorRole border, double width = 1.0)
    {
        m_border = std::move(border);
        m_borderWidth = width;
        update();
    }
    void setRadius(double radius)
    {
        m_radius = radius;
        update();
    }
    void setShadows(std::function<QList<BoxShadow>()> shadows);
    // Draws the whole box (children included) at this opacity; 1 = opaque.
    void setOpacity(double opacity);
    double opacity() const { return m_opacity; }

    QRgb fillColor() const { return m_fill ? m_fill(AppColors::of(this)) : 0; }
    QRgb borderColor() const { return m_border ? m_border(AppColors::of(this)) : 0; }
    double radius() const { return m_radius; }
    QList<BoxShadow> shadows() const { return m_shadows ? m_shadows() : QList<BoxShadow> {}; }
    // The box as painted, in its own coordinates (inside the border's half width).
    QRectF boxRect() const;
    // Whether the shadows are drawn outside the rectangle (by the shadow effect).
    bool drawsShadowsOutside() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ColorRole m_fill;
    ColorRole m_border;
    double m_borderWidth = 1.0;
    double m_radius = 0.0;
    double m_opacity = 1.0;
    std::function<QList<BoxShadow>()> m_shadows;
    QPointer<BoxShadowEffect> m_shadowEffect;
};
