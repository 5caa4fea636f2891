#pragma once

// The kit's painted surface: a rounded box with a fill, an optional border and optional
// shadows, all read from the palette at paint time. Repaints on every theme change.

#include "app/shell/kit/color_role.h"

#include <QWidget>

struct BoxShadow {
    QRgb color = 0;
    QPoint offset;
    int blur = 0;
    int spread = 0;
};

class RoundedBox : public QWidget {
    Q_OBJECT
public:
    explicit RoundedBox(QWidget *parent = nullptr);

    void setFill(ColorRole fill) { m_fill = std::move(fill); update(); }
    void setBorder(ColorRole border, double width = 1.0) { m_border = std::move(border); m_borderWidth = width; update(); }
    void setRadius(double radius) { m_radius = radius; update(); }
    void setShadows(std::function<QList<BoxShadow>()> shadows) { m_shadows = std::move(shadows); update(); }
    // Draws the whole box (children included) at this opacity; 1 = opaque.
    void setOpacity(double opacity);
    double opacity() const { return m_opacity; }

    QRgb fillColor() const { return m_fill ? m_fill(AppColors::of(this)) : 0; }
    QRgb borderColor() const { return m_border ? m_border(AppColors::of(this)) : 0; }
    double radius() const { return m_radius; }
    QList<BoxShadow> shadows() const { return m_shadows ? m_shadows() : QList<BoxShadow>{}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ColorRole m_fill;
    ColorRole m_border;
    double m_borderWidth = 1.0;
    double m_radius = 0.0;
    double m_opacity = 1.0;
    std::function<QList<BoxShadow>()> m_shadows;
};
