#pragma once

#include "app/shell/theme/app_colors.h"

#include <QWidget>

#include <functional>

class WindowManager;

// Minimize, maximize or restore, and close (which hides the window to the tray): three of
// the kit's 46 x 32 hover buttons. colorsFor picks the colours the glyphs are drawn from
// (the title bar wears fixed ones over the boot splash); by default the theme's own.
class CaptionButtons : public QWidget {
    Q_OBJECT
public:
    using ColorsFor = std::function<AppColors(const AppColors& theme)>;

    explicit CaptionButtons(WindowManager* windowManager, ColorsFor colorsFor = {}, QWidget* parent = nullptr);

    static constexpr QRgb kCloseHover = 0xFFE81123;
};
