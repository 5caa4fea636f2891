#pragma once

#include <QAbstractButton>
#include <QWidget>

class WindowManager;

// One caption button; the glyph is drawn, so it follows the palette.
class CaptionButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Kind { minimize, maximize, close };
    CaptionButton(Kind kind, QWidget* parent = nullptr);

    void setMaximized(bool maximized);
    QSize sizeHint() const override { return { 46, 38 }; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Kind m_kind;
    bool m_hover = false;
    bool m_maximized = false;
};

// Minimize, maximize or restore, and close (which hides the window to the tray).
class CaptionButtons : public QWidget {
    Q_OBJECT
public:
    explicit CaptionButtons(WindowManager* windowManager, QWidget* parent = nullptr);

    static inline const QColor kCloseHover { 0xE8, 0x11, 0x23 };

private:
    CaptionButton* m_maximize;
};
