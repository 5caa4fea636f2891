#pragma once

// The application's side of the window-geometry channel: the main window's rectangle and
// the monitors' work areas in physical pixels, and placing the window before its first show.

#include "app/platform/method_channel.h"
#include "app/startup/window_bounds.h"

class WindowGeometryChannel {
public:
    explicit WindowGeometryChannel(BinaryMessenger& messenger = BinaryMessenger::instance());

    // None when the reply is not a valid rectangle. Channel errors fail the future.
    Future<std::optional<WindowBoundsSnapshot>> getPhysicalWindowBounds() const;
    // Every entry with a valid rectangle, in reply order; a reply that is no list gives none.
    Future<std::vector<DisplayWorkArea>> getPhysicalDisplayWorkAreas() const;
    // True unless the runner answers false (the window is already visible). Throws
    // ArgumentError("bounds") for a rectangle that is not finite, before sending anything.
    Future<bool> setPhysicalWindowBounds(const WindowRect& rect) const;

    // Decoders of the runner's replies.
    static std::optional<WindowBoundsSnapshot> snapshotFromReply(const QVariant& reply);
    static std::vector<DisplayWorkArea> workAreasFromReply(const QVariant& reply);

private:
    MethodChannel m_channel;
};
