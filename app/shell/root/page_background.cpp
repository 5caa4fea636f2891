#include "app/shell/root/page_background.h"

#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/color_math.h"
#include "app/shell/theme/settings_scope.h"
#include "app/shell/theme/theme_scope.h"

#include <QPainter>
#include <QRadialGradient>

PageBackground::PageBackground(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));
}

void PageBackground::paintEvent(QPaintEvent*)
{
    const AppColors c = AppColors::of(this);
    const bool light = isLightTheme(this);
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(c.background));
    // A square placed by an alignment in -1..1 of the free room, as the toolkit aligns.
    const double side = light ? 760 : 620;
    const double ax = light ? 0.78 : 0.86;
    const double ay = light ? -1.12 : -1.18;
    const QRgb base = light ? 0xFF8DB9D9 : c.accent;
    const double x = (width() - side) / 2 * (1 + ax);
    const double y = (height() - side) / 2 * (1 + ay);
    const QPointF centre(x + side / 2, y + side / 2);
    QRadialGradient glow(centre, side / 2);
    glow.setColorAt(0, QColor::fromRgba(colorAtPercent(base, light ? 18 : 11)));
    glow.setColorAt(light ? 0.48 : 0.46, QColor::fromRgba(colorAtPercent(base, light ? 5.5 : 3.5)));
    glow.setColorAt(1, QColor::fromRgba(colorAtPercent(base, 0)));
    painter.setClipRect(rect());
    painter.fillRect(QRectF(x, y, side, side), glow);
}
