#pragma once

// How the screenshot checks compare an image with its reference.

#include <QImage>

#include <algorithm>
#include <cstdlib>

// Share of pixels whose largest channel difference exceeds 48; 1 when the sizes differ.
inline double differingShare(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return 1.0;
    qint64 differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int d = std::max({ std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q)) });
            if (d > 48)
                ++differing;
        }
    }
    return double(differing) / double(a.width() * a.height());
}
