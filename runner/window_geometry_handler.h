#pragma once

// The runner's side of the window-geometry channel: reads the main window's rectangle and
// the monitors' work areas, and places the still hidden window where it was last time.

#include "app/platform/method_channel.h"
#include "runner/native_window.h"

class WindowGeometryHandler {
public:
    explicit WindowGeometryHandler(NativeWindow& window)
        : m_window(window)
    {
    }

    MethodReply handleGeometryCall(const QString& method, const QVariant& arguments);

private:
    MethodReply physicalWindowBounds() const;
    MethodReply physicalDisplayWorkAreas() const;
    MethodReply setPhysicalWindowBounds(const QVariant& arguments);

    NativeWindow& m_window;
};
