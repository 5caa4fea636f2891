#pragma once

// The application's widget style: the platform style, with tooltips that come up after
// 450 ms of hovering and stay 3 s, drawn in the inverse surface of the theme in effect with
// corner radius 8 and an inset of 10 × 7, and a text cursor 2 px wide.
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
};
