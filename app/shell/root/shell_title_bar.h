#pragma once

// The desktop layout's 60-pixel bar: the tab group in the centre (380 wide from an inner
// width of 1160, else 320, and wider where the current language's labels need it at their
// normal size and the bar has room beside the icons), the action icons on the right (customer service while the
// tenant enables it, connection history, settings, theme toggle). The whole bar is the
// window's drag area; a double click maximizes or restores. The window buttons stay on the
// application's own title bar above it.

#include <QList>
#include <QPointer>
#include <QWidget>

class RootShellState;
class ShellNavItem;
class WindowManager;

class ShellTitleBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 60;
    static constexpr int kPadding = 18;

    ShellTitleBar(RootShellState* state, WindowManager* windowManager, QWidget* parent = nullptr);

    // Reads the selection, the icons and the labels from the state again.
    void refresh();
    int tabGroupWidth() const;
    // What the five labels need, each in one line at size 14 in the selected weight, in tabs
    // of equal width.
    int labelsNeed() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void place();

    RootShellState* m_state;
    QPointer<WindowManager> m_windowManager;
    QWidget* m_tabGroup;
    QList<ShellNavItem*> m_tabs;
    QWidget* m_actions;
    ShellNavItem* m_customerService;
    ShellNavItem* m_history;
    ShellNavItem* m_settings;
    ShellNavItem* m_theme;
};
