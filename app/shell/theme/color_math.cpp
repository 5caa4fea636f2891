#include "app/shell/theme/color_math.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

std::optional<QRgb> tryParseHexColor(const std::optional<QString>& text)
{
    static const QRegularExpression pattern(QStringLiteral("^#[0-9A-Fa-f]{6}$"));
    if (!text || !pattern.match(*text).hasMatch())
        return std::nullopt;
    return 0xFF000000u | text->mid(1).toUInt(nullptr, 16);
}

static double linearChannel(int value)
{
    const double c = value / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double relativeLuminance(QRgb color)
{
    return 0.2126 * linearChannel(qRed(color)) + 0.7152 * linearChannel(qGreen(color)) + 0.0722 * linearChannel(qBlue(color));
}

double contrastRatio(QRgb a, QRgb b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QRgb blackOrWhiteFor(QRgb background)
{
    return relativeLuminance(background) > 0.179 ? 0xFF000000u : 0xFFFFFFFFu;
}

QRgb pickReadableColor(QRgb candidate, QRgb background, std::optional<QRgb> fallback)
{
    if (contrastRatio(candidate, background) >= 4.5)
        return candidate;
    if (fallback && contrastRatio(*fallback, background) >= 4.5)
        return *fallback;
    return blackOrWhiteFor(background);
}

static int clampChannel(double v)
{
    return static_cast<int>(std::clamp(v, 0.0, 255.0));
}

QRgb colorWithOpacity(QRgb color, double opacity)
{
    const double alpha = opacity <= 1.0 ? opacity * 255.0 : opacity;
    // std::round rounds halves away from zero.
    const int a = static_cast<int>(std::clamp(std::round(alpha), 0.0, 255.0));
    return qRgba(qRed(color), qGreen(color), qBlue(color), a);
}

QRgb colorAtPercent(QRgb color, double percent)
{
    return colorWithOpacity(color, percent / 100.0);
}

static int lerpChannel(int a, int b, double t)
{
    return clampChannel(std::trunc(a + (b - a) * t));
}

QRgb moveToward(QRgb color, QRgb target, double fraction)
{
    return lerpColor(color, target, fraction);
}

QRgb lerpColor(QRgb a, QRgb b, double t)
{
    return qRgba(lerpChannel(qRed(a), qRed(b), t), lerpChannel(qGreen(a), qGreen(b), t), lerpChannel(qBlue(a), qBlue(b), t),
        lerpChannel(qAlpha(a), qAlpha(b), t));
}

QRgb compositeOver(QRgb top, QRgb base)
{
    const int alpha = qAlpha(top);
    auto mix = [alpha](int t, int b) { return (alpha * t + (255 - alpha) * b) / 255; };
    return qRgba(mix(qRed(top), qRed(base)), mix(qGreen(top), qGreen(base)), mix(qBlue(top), qBlue(base)), 255);
}
