#pragma once

// One warning row under the home page's right column.

#include <QRgb>
#include <QString>

struct TrafficStatItem {
    char32_t icon = 0;
    QString text;
    QRgb foreground = 0;
    QRgb background = 0;

    bool operator==(const TrafficStatItem&) const = default;
};
