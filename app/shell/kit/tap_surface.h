#pragma once

// The tappable surface under buttons and option rows. Active only when enabled and given an
// on-tap action: then it takes taps, hover and focus (Enter/Space activate it). A disabled
// surface is drawn at half opacity; one without an action is not dimmed. A surface kept out of
// the Tab chain (a field's show-password eye) takes focus only from a click, and hands it to
// its focus proxy where one is set, so the keys stay with the field beside it.

#include <QWidget>

#include <functional>
#include <memory>

class TapSurface : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::function<void()> onTap;
        QString semanticLabel;
        bool enabled = true;
        double cornerRadius = 8;
        int minimumSize = 0;
        bool inkFeedback = true;
        std::function<void(bool)> onHover;
        bool inTabChain = true;
    };

    TapSurface(QWidget* child, Options options, QWidget* parent = nullptr);

    bool isActive() const { return m_options.enabled && bool(m_onTap); }
    void setOnTap(std::function<void()> onTap);
    void setSurfaceEnabled(bool enabled);
    bool isDimmed() const { return !m_options.enabled; }
    QWidget* child() const { return m_child; }
    double cornerRadius() const { return m_options.cornerRadius; }
    // Runs the action as a tap would; false when the surface is not active.
    Q_INVOKABLE bool activate();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyState();
    void runOnTap();

    QWidget* m_child;
    Options m_options;
    // Shared so that a running action stays alive when it replaces itself or ends its surface.
    std::shared_ptr<const std::function<void()>> m_onTap;
    bool m_pressed = false;
    bool m_hovered = false;
};
