#pragma once

// One of two tabs of the sign-in screen: accent-tinted when selected. Its fill, border and
// text colour change over a fixed 200 ms, also under reduced motion.

#include "app/runtime/clock.h"
#include "app/shell/kit/tap_surface.h"

class ClockAnimation;
class RoundedBox;
class ThemedLabel;

class SegmentedTabButton : public TapSurface {
    Q_OBJECT
public:
    static constexpr Duration kTransition { 200 };

    SegmentedTabButton(const QString& label, bool selected, std::function<void()> onTap, const QString& key, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    // 0 = unselected look, 1 = selected look.
    double selection() const;
    QRgb textColor() const;

private:
    bool m_selected;
    ClockAnimation* m_animation;
    RoundedBox* m_box;
    ThemedLabel* m_label;
};
