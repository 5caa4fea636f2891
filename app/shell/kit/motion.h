#pragma once

// Motion rules shared by every screen: cubic-bezier curves, the reduced-motion setting and
// animationDuration.

#include "app/runtime/clock.h"

#include <QEasingCurve>

class QWidget;

// A cubic-bezier easing curve from (0,0) to (1,1) with the two control points.
QEasingCurve cubicBezier(double x1, double y1, double x2, double y2);

namespace motion {
// Cards, toasts coming in.
inline QEasingCurve easeOutCubic()
{
    return cubicBezier(0.215, 0.61, 0.355, 1.0);
}
// Toasts going away.
inline QEasingCurve easeInCubic()
{
    return cubicBezier(0.55, 0.055, 0.675, 0.19);
}
// Entrance of chat rows and blocks.
inline QEasingCurve easeOut()
{
    return cubicBezier(0.0, 0.0, 0.58, 1.0);
}
} // namespace motion

// Whether animations should be turned off. Linux has no single platform switch for it, so
// it is an application setting; the default follows VELMORA_REDUCED_MOTION=1 if set.
bool prefersReducedMotion(const QWidget* widget = nullptr);
void setPrefersReducedMotion(bool reduced);

// Zero under reduced motion, else duration.
Duration animationDuration(const QWidget* widget, Duration duration);
