#include "app/shell/kit/themed_label.h"

#include "app/shell/theme/app_fonts.h"
#include "app/shell/theme/theme_scope.h"

ThemedLabel::ThemedLabel(const QString& text, ColorRole colour, int pixelSize, int weight, QWidget* parent)
    : QLabel(text, parent)
    , m_colour(std::move(colour))
{
    setFont(appFont(pixelSize, weight));
    applyColor();
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, &ThemedLabel::applyColor);
}

void ThemedLabel::setColorRole(ColorRole colour)
{
    m_colour = std::move(colour);
    applyColor();
}

QRgb ThemedLabel::textColor() const
{
    return m_colour ? m_colour(AppColors::of(this)) : palette().color(QPalette::WindowText).rgba();
}

void ThemedLabel::applyColor()
{
    if (!m_colour)
        return;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, QColor::fromRgba(textColor()));
    setPalette(p);
}
