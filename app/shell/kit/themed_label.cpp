#include "app/shell/kit/themed_label.h"

#include "app/shell/theme/app_fonts.h"
#include "app/shell/theme/theme_scope.h"

ThemedLabel::ThemedLabel(const QString& text, ColorRole color, int pixelSize, int weight, QWidget* parent)
    : QLabel(parent)
    , m_color(std::move(color))
{
    // Before the text: an automatic format would already lay a rich text out.
    setTextFormat(Qt::PlainText);
    setText(text);
    setFont(appFont(pixelSize, weight));
    // Under a scroll area's viewport the inherited background role is Base, which would make the
    // label draw in the palette's Text colour instead of the one set here.
    setForegroundRole(QPalette::WindowText);
    applyColor();
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, &ThemedLabel::applyColor);
}

void ThemedLabel::setColorRole(ColorRole color)
{
    m_color = std::move(color);
    applyColor();
}

QRgb ThemedLabel::textColor() const
{
    return m_color ? m_color(AppColors::of(this)) : palette().color(QPalette::WindowText).rgba();
}

void ThemedLabel::applyColor()
{
    if (!m_color)
        return;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, QColor::fromRgba(textColor()));
    setPalette(p);
}
