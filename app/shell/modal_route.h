#pragma once

// A modal route of the navigator: a barrier over the whole navigator (in its colour, taking
// every tap) and a panel placed on it (centred for dialogs, at the bottom for sheets, at the
// end for side panels). A tap on the barrier outside the panel, or Escape, dismisses the
// route when the route allows it; where it does not, Escape presses the panel's reject action
// (its cancel button, dialog_keys.h). Enter presses the focused button, else the panel's
// accept action. While the route is the topmost, keyboard focus stays inside it: Tab cycles
// through its controls and focus that would fall to the pages beneath comes back.
// Closing delivers the result once.

#include <QVariant>
#include <QWidget>

#include <functional>

class ModalRoute : public QWidget {
    Q_OBJECT
public:
    using Placement = std::function<QRect(const QRect& area, QWidget* panel)>;

    // The toolkit's standard dialog barrier: black at 54 %.
    static constexpr QRgb kDialogBarrier = 0x8A000000;

    ModalRoute(QWidget* panel, QRgb barrierColor = kDialogBarrier, bool barrierDismissible = true, Placement placement = {},
        QWidget* parent = nullptr);
    ~ModalRoute() override;

    QWidget* panel() const { return m_panel; }
    bool barrierDismissible() const { return m_dismissible; }
    QRgb barrierColor() const { return m_barrier; }

    // Closes with result; a dismissal by the barrier or Escape closes with an invalid QVariant.
    void close(const QVariant& result = {});
    bool isClosed() const { return m_closed; }

    // Centred, at most the area minus insets, at least the panel's minimum size.
    static Placement centered(int horizontalInset = 40, int verticalInset = 24);

signals:
    void closed(const QVariant& result);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    bool isTopmost() const;
    void keepFocusInside(QWidget* now);
    QList<QWidget*> focusableControls() const;

    QWidget* m_panel;
    QRgb m_barrier;
    bool m_dismissible;
    Placement m_placement;
    bool m_closed = false;
    QMetaObject::Connection m_focusWatch;
};
