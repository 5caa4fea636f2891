#pragma once

// A round traffic-light window button (28 x 32 hit area, 12 px circle) that shows its glyph
// while the pointer is over it.

#include <QWidget>

#include <functional>

class WindowControlButton : public QWidget {
    Q_OBJECT
public:
    WindowControlButton(
        const QString& key, const QString& tooltip, QRgb color, char32_t icon, std::function<void()> onPressed, QWidget* parent = nullptr);
    bool isHovered() const { return m_hovered; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRgb m_color;
    char32_t m_icon;
    std::function<void()> m_onPressed;
    bool m_hovered = false;
};
