#pragma once

// The compact layout's bottom bar: the five tabs spread evenly, each an icon in a rounded
// indicator over its label. There is no settings item; the profile page leads there.

#include <QList>
#include <QWidget>

class RootShellState;
class ShellNavItem;

class ShellBottomBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 68;

    explicit ShellBottomBar(RootShellState* state, QWidget* parent = nullptr);

    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    RootShellState* m_state;
    QList<ShellNavItem*> m_items;
};
