#pragma once

// The root shell's width classes: the desktop title bar from 960 logical pixels, the
// compact bottom bar below. Pure functions, so the layout choice is tested without screens.

#include <QtGlobal>

enum class ShellLayout { desktop, compact };

namespace ShellLayoutRules {
// A width that is not a number counts as wide.
ShellLayout forWidth(qreal width);
// The tab group of the desktop title bar for the bar's inner width (its width less padding).
int tabGroupWidth(qreal innerWidth);
// The tab group's width when its labels need `labelsNeed` to show at their normal size and
// the bar leaves `room` beside its action icons: the width above at least, grown toward
// what the labels need as far as the room allows.
int tabGroupWidth(qreal innerWidth, int labelsNeed, int room);
} // namespace ShellLayoutRules
