#pragma once

// The one control that connects and disconnects. Decides the label, the width and whether a
// tap goes through from the connection's flags; ConnectionToggle draws it.

#include <QWidget>

#include <functional>

class ConnectionToggle;

class ConnectButton : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        bool connected = false;
        bool connecting = false;
        bool disconnecting = false;
        std::function<void()> onPressed;
        // The core's teardown is not confirmed yet.
        bool retryFlag = false;
        double scale = 1.0;
        bool desktop = true;
    };

    explicit ConnectButton(Inputs inputs, QWidget* parent = nullptr);

    static int widthFor(double scale);
    static QString labelFor(const Inputs& inputs);
    static bool isTappable(const Inputs& inputs);

    ConnectionToggle* toggle() const { return m_toggle; }

private:
    ConnectionToggle* m_toggle;
};
