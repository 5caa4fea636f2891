#pragma once

#include <QWidget>

class WindowManager;

// The 38-pixel bar that replaces the native title bar: drag to move, double-click to
// maximize or restore, caption buttons on the right.
class DesktopTitleBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 38;

    explicit DesktopTitleBar(WindowManager* windowManager, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    WindowManager* m_windowManager;
};
