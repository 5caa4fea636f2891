#pragma once

// A circular progress indicator: indeterminate (spinning on clock ticks while visible) or
// still at a fixed fraction.

#include "app/runtime/clock.h"
#include "app/shell/kit/color_role.h"

#include <QWidget>

#include <optional>

class ProgressRing : public QWidget {
    Q_OBJECT
public:
    ProgressRing(ColorRole color, double stroke = 2.0, QWidget* parent = nullptr);
    ~ProgressRing() override;

    // nullopt spins; a value draws a still arc of that fraction.
    void setValue(std::optional<double> value);
    std::optional<double> value() const { return m_value; }
    bool isSpinning() const { return m_timer.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateTimer();

    ColorRole m_color;
    double m_stroke;
    std::optional<double> m_value;
    int m_angle = 0;
    TimerHandle m_timer;
};
