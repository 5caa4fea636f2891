#pragma once

// Shows where the keyboard focus is: a 2-px accent ring drawn just inside the focused
// control's edge, with its corner radius. It shows while focus moves by the keyboard (Tab,
// arrows, Enter, Space: any key pressed since the last click) and leaves when the pointer
// moves focus, as browsers' focus-visible does. A text field that outlines itself in the
// accent while focused goes without; a field framed by its container rings the container.
//
// A control names its radius with the property "focusRingRadius" where the kinds below do not
// know it. The ring is a child of the control it rings, so it scrolls and clips with it.
//
// Threads: main thread. One per application, installed with install().

#include <QPointer>
#include <QWidget>

class FocusRing : public QWidget {
    Q_OBJECT
public:
    // Starts following focus for the application; later calls do nothing.
    static void install();
    // The installed ring's host (the control it rings now), nullptr while none is shown.
    static QWidget* shownOn();

    // The widget that shows the ring for a control taking focus, nullptr for none.
    static QWidget* hostFor(QWidget* focused);

    // A ring drawn on host now (the tracker makes and removes them).
    FocusRing(QWidget* host, double radius);

protected:
    void paintEvent(QPaintEvent* event) override;
};
