#pragma once

// Cards: shadows only in the light theme; an interactive card gains the accent glow while the
// pointer is over it, animated over 150 ms (none under reduced motion).

#include "app/shell/kit/rounded_box.h"

class ClockAnimation;

// The card shadow recipe for the theme in effect.
QList<BoxShadow> cardShadows(const QWidget* widget, bool elevated, bool highlighted = false);

class HoverCard : public RoundedBox {
    Q_OBJECT
public:
    HoverCard(double cornerRadius, bool interactive, QWidget* parent = nullptr);

    bool isHovered() const { return m_hovered; }
    bool isInteractive() const { return m_interactive; }
    // The glow's current strength, 0..1.
    double glow() const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setHovered(bool hovered);

    bool m_interactive;
    bool m_hovered = false;
    ClockAnimation* m_animation;
};
