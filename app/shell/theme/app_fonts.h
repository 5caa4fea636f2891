#pragma once

// The application's one font family with its fallbacks. The first families are those of the
// original desktop look; on Linux the Noto families stand in for them (Latin, CJK, Arabic).

#include <QFont>
#include <QStringList>

const QStringList& appFontFamilies();
// A font of the family list with the pixel size and CSS weight (100..900).
QFont appFont(int pixelSize, int weight = 400);
