#pragma once

#include "app/shell/theme/app_colors.h"

#include <QWidget>

class WindowManager;

// The 38-pixel bar that replaces the native title bar: drag to move, double-click to
// maximize or restore, caption buttons on the right. Its background and glyphs come from
// the theme, except over the boot splash, which is dark in both themes: there the bar wears
// the dark colours too, so no light strip sits above it.
class DesktopTitleBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 38;

    explicit DesktopTitleBar(WindowManager* windowManager, QWidget* parent = nullptr);

    void setOverSplash(bool overSplash);
    bool isOverSplash() const { return m_overSplash; }
    // The colours the bar paints with now.
    AppColors colors() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    WindowManager* m_windowManager;
    bool m_overSplash = false;
};
