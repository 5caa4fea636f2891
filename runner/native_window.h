#pragma once

#include "runner/physical_geometry.h"

#include <optional>
#include <vector>

// What the geometry channel needs of the main window and the monitors, in physical pixels.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;

    virtual bool exists() const = 0;
    // The outer rectangle, frame included; none when it cannot be read.
    virtual std::optional<PhysicalRect> windowRect() const = 0;
    virtual bool isVisible() const = 0;
    virtual bool isMinimized() const = 0;
    // Moves and sizes the outer rectangle without showing, activating or raising the window.
    virtual bool setWindowRect(const PhysicalRect& rect) = 0;
    // Monitors in the system's enumeration order.
    virtual std::vector<MonitorInfo> monitors() const = 0;
};
