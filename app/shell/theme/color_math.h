#pragma once

// Small colour operations every screen uses. Colours are 0xAARRGGBB (QRgb).

#include <QRgb>
#include <QString>

#include <optional>

// "#RRGGBB" in full (either case) as opaque 0xFFRRGGBB; nothing for every other text.
std::optional<QRgb> tryParseHexColor(const std::optional<QString>& text);

// WCAG 2.0 relative luminance; alpha is ignored.
double relativeLuminance(QRgb color);
double contrastRatio(QRgb a, QRgb b);
// Black when the luminance is above 0.179, else white.
QRgb blackOrWhiteFor(QRgb background);
// The first of candidate, fallback with a contrast of at least 4.5 : 1, else black or white.
QRgb pickReadableColor(QRgb candidate, QRgb background, std::optional<QRgb> fallback = std::nullopt);
// opacity <= 1 is a fraction, above 1 an alpha 0..255; rounded half away from zero and clamped.
QRgb colorWithOpacity(QRgb color, double opacity);
// The colour with its alpha set to 255 * percent / 100, rounded half away from zero.
QRgb colorAtPercent(QRgb color, double percent);
// Every channel (alpha included) moved fraction of the way toward target, truncated.
QRgb moveToward(QRgb color, QRgb target, double fraction);
// Channel-wise a + (b - a) * t, truncated and kept within 0..255.
QRgb lerpColor(QRgb a, QRgb b, double t);
// Source-over of a (possibly translucent) colour onto an opaque base, remainder dropped.
QRgb compositeOver(QRgb top, QRgb base);
