#pragma once

// The application's one font family with its fallbacks. The first families are those of the
// original desktop look; on Linux the Noto families stand in for them (Latin, CJK, Arabic).

#include <QFont>
#include <QStringList>

const QStringList& appFontFamilies();
// A font of the family list with the pixel size and CSS weight (100..900).
QFont appFont(int pixelSize, int weight = 400);

// Fills, on the calling thread, what the first text of the application font waits for: the
// font database and the fallback families of the list. Both are shared by every thread (Qt's
// font database is thread-safe), so a worker running this while the first view is being built
// takes that work off the main thread. Needs the application object; whoever starts it waits
// for it before the application object goes.
void warmUpAppFonts();
