#pragma once

// One item of the shell's navigation: a tab of the desktop title bar, an action icon beside
// it, or an item of the compact bottom bar. It paints its selected state from the theme
// (the accent at 10 % behind it, a 2-pixel accent bar under a title-bar tab) and calls its
// action on a click, Enter or Space. The key is its objectName.

#include <QFont>
#include <QStringList>
#include <QWidget>

#include <functional>

class ShellNavItem : public QWidget {
    Q_OBJECT
public:
    enum class Form { titleTab, actionIcon, bottomItem };

    ShellNavItem(
        const QString& key, Form form, const QString& label, char32_t icon, std::function<void()> onActivate, QWidget* parent = nullptr);

    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    void setLabel(const QString& label);
    QString label() const { return m_label; }
    void setIcons(char32_t selectedIcon, char32_t unselectedIcon);
    char32_t shownIcon() const { return m_selected ? m_selectedIcon : m_icon; }
    void activate();

    QSize sizeHint() const override;

    // A title-bar tab's label as drawn in a box `width` wide: the largest size from 14 down to
    // 10 at which it fits in at most two lines without breaking a word, else two lines at 10
    // with the rest elided. Never wider than `width`.
    struct FittedLabel {
        QFont font;
        QStringList lines;
    };
    static FittedLabel fitTitleTabLabel(const QString& label, QFont font, int width);
    // Room left and right of a title-bar tab's label.
    static constexpr int kTabTextInset = 4;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    Form m_form;
    QString m_label;
    char32_t m_icon;
    char32_t m_selectedIcon;
    std::function<void()> m_onActivate;
    bool m_selected = false;
};
