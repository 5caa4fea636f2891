#include "app/shell/kit/motion.h"

#include <QPointF>

QEasingCurve cubicBezier(double x1, double y1, double x2, double y2)
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1.0, 1.0));
    return curve;
}

static bool& reducedMotionFlag()
{
    static bool flag = qEnvironmentVariableIntValue("VELMORA_REDUCED_MOTION") == 1;
    return flag;
}

bool prefersReducedMotion(const QWidget*)
{
    return reducedMotionFlag();
}

void setPrefersReducedMotion(bool reduced)
{
    reducedMotionFlag() = reduced;
}

Duration animationDuration(const QWidget* widget, Duration duration)
{
    return prefersReducedMotion(widget) ? Duration(0) : duration;
}
