#pragma once

// The main window's rectangles as the application keeps them: doubles in physical pixels,
// and the rule that picks where a saved window reopens.

#include <QString>

#include <optional>
#include <vector>

struct WindowRect {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;

    double width() const { return right - left; }
    double height() const { return bottom - top; }
    bool operator==(const WindowRect&) const = default;
};

// All edges finite and a positive width and height.
bool isFiniteRect(const WindowRect& rect);

struct DisplayWorkArea {
    WindowRect rect;
    bool primary = false;
};

struct WindowBoundsSnapshot {
    WindowRect rect;
    bool minimized = false;
    bool visible = false;
};

// The preference that remembers the window's place.
inline const QString kSavedWindowBoundsKey = QStringLiteral("settings_windows_physical_bounds_v1");

// The saved rectangle, or none for anything but a version-1 object with finite x, y, w, h
// and w, h of at least 100.
std::optional<WindowRect> parseSavedWindowBounds(const QString& text);
QString savedWindowBoundsText(double left, double top, double width, double height);

// Where a saved rectangle reopens: on the work area it overlaps most, moved (and shrunk
// only where larger) into it; none when nothing valid is known.
std::optional<WindowRect> clampRestoreBounds(const WindowRect& saved, const std::vector<DisplayWorkArea>& areas);
