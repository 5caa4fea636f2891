#include "app/shell/kit/app_switch.h"

#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/color_math.h"
#include "app/shell/theme/theme_scope.h"

#include <QPainter>

namespace {
constexpr int kTrackWidth = 44;
constexpr int kTrackHeight = 24;
constexpr int kKnobInset = 3;
} // namespace

AppSwitch::AppSwitch(QWidget* parent)
    : QCheckBox(parent)
{
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));
}

QSize AppSwitch::sizeHint() const
{
    return QSize(kTrackWidth, kTrackHeight);
}

QSize AppSwitch::minimumSizeHint() const
{
    return sizeHint();
}

bool AppSwitch::hitButton(const QPoint& position) const
{
    return rect().contains(position);
}

void AppSwitch::paintEvent(QPaintEvent*)
{
    const AppColors c = AppColors::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    const QRectF track = QRectF(0, (height() - kTrackHeight) / 2.0, kTrackWidth, kTrackHeight).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setOpacity(isEnabled() ? 1.0 : 0.45);
    p.setPen(QPen(QColor::fromRgba(on ? c.accent : c.border), 1));
    p.setBrush(QColor::fromRgba(on ? c.accent : colorAtPercent(c.border, 45)));
    p.drawRoundedRect(track, kTrackHeight / 2.0, kTrackHeight / 2.0);
    const double knob = kTrackHeight - 2 * kKnobInset;
    // The knob sits at the end the reading direction calls "on".
    const bool atEnd = on != (layoutDirection() == Qt::RightToLeft);
    const double x = atEnd ? track.right() - kKnobInset - knob : track.left() + kKnobInset;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(on ? 0xFFFFFFFF : c.textSecondary));
    p.drawEllipse(QRectF(x, track.top() + kKnobInset - 0.5, knob, knob));
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor::fromRgba(colorAtPercent(c.accent, 60)), 1.5));
        p.drawRoundedRect(track.adjusted(-2, -2, 2, 2), kTrackHeight / 2.0 + 2, kTrackHeight / 2.0 + 2);
    }
}
