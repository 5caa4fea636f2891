#pragma once

// A 46 x 32 title-bar button whose background fades in over 100 ms while the pointer is over
// it (a fixed length: title-bar hover does not follow the reduced-motion setting).

#include "app/runtime/clock.h"
#include "app/shell/kit/color_role.h"

#include <QWidget>

#include <functional>
#include <optional>

class ClockAnimation;

class HoverIconButton : public QWidget {
    Q_OBJECT
public:
    static constexpr Duration kFade { 100 };

    HoverIconButton(char32_t icon, std::function<void()> onPressed, ColorRole hoverBackground, ColorRole iconColor,
        ColorRole hoverIconColor = {}, QWidget* parent = nullptr);
    bool isHovered() const { return m_hovered; }
    QRgb currentBackground() const;
    QRgb currentIconColor() const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    char32_t m_icon;
    std::function<void()> m_onPressed;
    ColorRole m_hoverBackground, m_iconColor, m_hoverIconColor;
    bool m_hovered = false;
    ClockAnimation* m_fade;
};
