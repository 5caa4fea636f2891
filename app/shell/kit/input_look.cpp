#include "app/shell/kit/input_look.h"

#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/color_math.h"
#include "app/shell/theme/theme_scope.h"

#include <QPlainTextEdit>
#include <QWidget>

QPalette inputPalette(QPalette p, const AppColors& c)
{
    const auto set = [&p](QPalette::ColorRole role, QRgb rgb) { p.setColor(role, QColor::fromRgba(rgb)); };
    set(QPalette::Text, c.textPrimary);
    set(QPalette::PlaceholderText, c.textMuted);
    // A tint of the accent under the field's own text colour stays readable in both themes,
    // whatever the accent is.
    set(QPalette::Highlight, colorAtPercent(c.accent, 35));
    set(QPalette::HighlightedText, c.textPrimary);
    p.setColor(QPalette::Disabled, QPalette::Text, QColor::fromRgba(c.textMuted));
    return p;
}

void applyInputColors(QWidget* input)
{
    const auto apply = [input] { input->setPalette(inputPalette(input->palette(), AppColors::of(input))); };
    apply();
    if (input->property("kitInputColors").toBool())
        return;
    input->setProperty("kitInputColors", true);
    QObject::connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, input, apply);
}

void applyTextBoxLook(QPlainTextEdit* box)
{
    box->setFrameShape(QFrame::NoFrame);
    const auto apply = [box] {
        const AppColors c = AppColors::of(box);
        box->setStyleSheet(
            QStringLiteral("QPlainTextEdit { background: %1; border: 1px solid %2; border-radius: 12px; padding: 6px; }")
                .arg(QColor::fromRgba(c.surfaceRaised).name(QColor::HexArgb), QColor::fromRgba(c.border).name(QColor::HexArgb)));
    };
    apply();
    QObject::connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, box, apply);
    applyInputColors(box);
}
