#pragma once

// How the screenshot checks compare an image with its reference.

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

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

// Compares image with the reference file name in dir (at most 2 % of the pixels may differ;
// the actual image then goes to the temp directory). With VELMORA_UPDATE_SCREENSHOTS=1 it
// writes the reference instead and skips the test.
inline void expectMatchesReference(const QImage& image, const QString& dir, const QString& name)
{
    const QString reference = QDir(dir).filePath(name);
    if (qEnvironmentVariableIntValue("VELMORA_UPDATE_SCREENSHOTS") == 1) {
        QDir().mkpath(dir);
        ASSERT_TRUE(image.save(reference));
        GTEST_SKIP() << "wrote " << reference.toStdString();
    }
    const QImage expected(reference);
    ASSERT_FALSE(expected.isNull()) << "missing reference " << reference.toStdString();
    const double share = differingShare(image, expected.convertToFormat(QImage::Format_RGB32));
    if (share > 0.02)
        image.save(QDir::temp().filePath(QStringLiteral("actual_") + name));
    EXPECT_LE(share, 0.02) << name.toStdString() << " differs; the actual image is in the temp directory";
}
