#pragma once

// The application's widget style: the platform style, with tooltips that come up after
// 450 ms of hovering and stay 3 s, drawn in the inverse surface of the theme in effect with
// corner radius 8 and an inset of 10 × 7, a text cursor 2 px wide, and the kit's scroll bars:
// 10 px wide, no arrow buttons, a transparent track and a rounded thumb in the muted text
// colour of the theme in effect (stronger under the pointer and while dragged).
//
// Threads: main thread.

#include "app/runtime/clock.h"
#include "app/shell/theme/color_scheme.h"

#include <QProxyStyle>

class AppStyle : public QProxyStyle {
    Q_OBJECT
public:
    static constexpr int kTooltipWakeUpMs = 450;
    static constexpr Duration kTooltipShown { 3000 };
    static constexpr int kTooltipRadius = 8;
    static constexpr int kTooltipInsetX = 10;
    static constexpr int kTooltipInsetY = 7;
    static constexpr int kScrollBarExtent = 10;
    static constexpr int kScrollBarThumbMin = 32;

    explicit AppStyle(const QString& baseKey);

    // Makes this the application's style and takes over showing tooltips; once per process.
    static void install();
    // The tooltip's colours and font for a scheme.
    static void applyTooltipLook(const ColorScheme& scheme);

    void drawPrimitive(
        PrimitiveElement element, const QStyleOption* option, QPainter* painter, const QWidget* widget = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr, const QWidget* widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
        QStyleHintReturn* returnData = nullptr) const override;
    void drawComplexControl(
        ComplexControl control, const QStyleOptionComplex* option, QPainter* painter, const QWidget* widget = nullptr) const override;
    QRect subControlRect(
        ComplexControl control, const QStyleOptionComplex* option, SubControl sub, const QWidget* widget = nullptr) const override;
    SubControl hitTestComplexControl(
        ComplexControl control, const QStyleOptionComplex* option, const QPoint& position, const QWidget* widget = nullptr) const override;
};
