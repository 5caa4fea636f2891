#pragma once

// One icon of the icon table in a palette colour.

#include "app/shell/kit/color_role.h"

#include <QWidget>

class IconView : public QWidget {
    Q_OBJECT
public:
    IconView(char32_t codePoint, int pixelSize, ColorRole color, QWidget* parent = nullptr);

    char32_t codePoint() const { return m_codePoint; }
    void setCodePoint(char32_t codePoint)
    {
        m_codePoint = codePoint;
        update();
    }
    void setColorRole(ColorRole color)
    {
        m_color = std::move(color);
        update();
    }
    QRgb color() const { return m_color(AppColors::of(this)); }
    int pixelSize() const { return m_size; }
    QSize sizeHint() const override { return QSize(m_size, m_size); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    char32_t m_codePoint;
    int m_size;
    ColorRole m_color;
};
