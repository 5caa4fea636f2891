#pragma once

// The face of the connect button: a wide pill with the label and, at its end, an on/off knob,
// a progress ring or the cleanup retry glyph. Refuses taps while a connection change runs,
// unless a retry is offered. Colours are read from the palette at paint time.

#include "app/shell/kit/rounded_box.h"

#include <QWidget>

#include <functional>

class ClockAnimation;
class TapSurface;
class ThemedLabel;

class ConnectionToggle : public QWidget {
    Q_OBJECT
public:
    enum class EndItem { knob, progress, retry };

    struct Face {
        int width = 280;
        QString label;
        bool connected = false;
        bool inTransition = false;
        bool retryOffered = false;
        std::function<void()> onPressed;
        bool desktop = true;
    };

    explicit ConnectionToggle(Face face, QWidget* parent = nullptr);

    bool isTappable() const { return !m_face.inTransition || m_face.retryOffered; }
    // Drawn at half opacity while a tap would be refused.
    bool isDrawnDimmed() const;
    EndItem endItem() const;
    bool isHovered() const { return m_hovered; }
    // Whether the accent glow is part of the shadows now.
    bool showsGlow() const { return isTappable() && m_hovered; }
    // 0 with the knob at the left, 1 at the right.
    double knobPosition() const;
    const Face& face() const { return m_face; }
    TapSurface* surface() const { return m_surface; }

    // The box's shadows (the card shadows, and the accent glow while it shows).
    QList<BoxShadow> shadows() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void setHovered(bool hovered);

    Face m_face;
    bool m_hovered = false;
    TapSurface* m_surface;
    RoundedBox* m_box;
    ClockAnimation* m_knob = nullptr;
};
