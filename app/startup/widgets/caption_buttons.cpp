#include "app/startup/widgets/caption_buttons.h"

#include "app/platform/window_manager.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/hover_icon_button.h"

#include <QHBoxLayout>
#include <QPointer>

CaptionButtons::CaptionButtons(WindowManager* windowManager, ColorsFor colorsFor, QWidget* parent)
    : QWidget(parent)
{
    if (!colorsFor)
        colorsFor = [](const AppColors& theme) { return theme; };
    // The glyphs in the text colour at 70 %, the hover wash in it at 10 %.
    const ColorRole glyph = [colorsFor](const AppColors& c) { return colorAtPercent(colorsFor(c).textPrimary, 70); };
    const ColorRole wash = [colorsFor](const AppColors& c) { return colorAtPercent(colorsFor(c).textPrimary, 10); };

    QPointer<WindowManager> manager(windowManager);
    auto* minimize = new HoverIconButton(
        AppIcon::minimize,
        [manager] {
            if (manager)
                manager->minimize();
        },
        wash, glyph, {}, this);
    minimize->setObjectName(QStringLiteral("caption_minimize"));
    auto* maximize = new HoverIconButton(
        AppIcon::maximize,
        [manager] {
            if (!manager)
                return;
            if (manager->isMaximized())
                manager->unmaximize();
            else
                manager->maximize();
        },
        wash, glyph, {}, this);
    maximize->setObjectName(QStringLiteral("caption_maximize"));
    // A close request: with close prevention on (always, once the app runs) it hides to the tray.
    auto* close = new HoverIconButton(
        AppIcon::close,
        [manager] {
            if (manager)
                manager->requestClose();
        },
        role::fixed(kCloseHover), glyph, role::fixed(0xFFFFFFFF), this);
    close->setObjectName(QStringLiteral("caption_close"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(minimize);
    layout->addWidget(maximize);
    layout->addWidget(close);
}
