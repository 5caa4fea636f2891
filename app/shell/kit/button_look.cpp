#include "app/shell/kit/button_look.h"

#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/color_math.h"
#include "app/shell/theme/theme_scope.h"

#include <QColor>
#include <QFont>
#include <QPushButton>
#include <QWidget>

namespace {

QString buttonLookCssColor(QRgb rgb)
{
    return QColor::fromRgba(rgb).name(QColor::HexArgb);
}

QString buttonSheet(ButtonLook look, const AppColors& c)
{
    switch (look) {
    case ButtonLook::filled:
        return QStringLiteral("QPushButton { background: %1; color: #FFFFFFFF; border: none; border-radius: 12px; padding: 6px 16px; }"
                              "QPushButton:hover { background: %2; }"
                              "QPushButton:disabled { background: %3; color: #B3FFFFFF; }")
            .arg(buttonLookCssColor(c.accent), buttonLookCssColor(moveToward(c.accent, 0xFFFFFFFF, 0.1)),
                buttonLookCssColor(colorAtPercent(c.accent, 50)));
    case ButtonLook::outlined:
        return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 12px; padding: 6px "
                              "16px; }"
                              "QPushButton:hover { background: %3; }"
                              "QPushButton:disabled { color: %4; }")
            .arg(buttonLookCssColor(c.accent), buttonLookCssColor(c.border), buttonLookCssColor(colorAtPercent(c.accent, 8)),
                buttonLookCssColor(c.textMuted));
    case ButtonLook::text:
        return QStringLiteral("QPushButton { background: transparent; color: %1; border: none; border-radius: 12px; padding: 6px 16px; }"
                              "QPushButton:hover { background: %2; }"
                              "QPushButton:disabled { color: %3; }")
            .arg(buttonLookCssColor(c.accent), buttonLookCssColor(colorAtPercent(c.accent, 8)), buttonLookCssColor(c.textMuted));
    case ButtonLook::danger:
        return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 12px; padding: 6px "
                              "16px; }"
                              "QPushButton:hover { background: %3; }"
                              "QPushButton:disabled { color: %4; border-color: %5; }")
            .arg(buttonLookCssColor(c.danger), buttonLookCssColor(colorAtPercent(c.danger, 45)),
                buttonLookCssColor(colorAtPercent(c.danger, 8)), buttonLookCssColor(c.textMuted), buttonLookCssColor(c.border));
    }
    return {};
}

// A button that shows one glyph (the property "iconOnly") keeps its whole width for it.
QString sheetFor(ButtonLook look, const AppColors& c)
{
    return buttonSheet(look, c) + QStringLiteral("QPushButton[iconOnly=\"true\"] { padding: 0; }");
}

} // namespace

void applyButtonLook(QPushButton* button, ButtonLook look)
{
    static const char* const names[] = { "filled", "outlined", "text", "danger" };
    button->setProperty("buttonLook", QString::fromLatin1(names[static_cast<int>(look)]));
    const auto apply = [button, look] {
        // A sheet set again on a button already in its window resolves the font against the
        // application's default instead of the window's (the Arabic labels then shrank the
        // buttons after a theme switch): the font it had is kept.
        const QFont font = button->font();
        button->setStyleSheet(sheetFor(look, AppColors::of(button)));
        if (button->font() != font)
            button->setFont(font);
    };
    apply();
    QObject::connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, button, apply);
}

void applyButtonLooksBelow(QWidget* root)
{
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        if (!button->property("buttonLook").isValid())
            applyButtonLook(button, button->isFlat() ? ButtonLook::text : ButtonLook::outlined);
    }
}
