#pragma once

// How the screenshot checks compare an image with its reference.

#include <QDir>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>

// One screenshot case: a theme mode ("light", "dark") and a language.
struct ScreenshotShot {
    const char* mode;
    const char* language;
    friend void PrintTo(const ScreenshotShot& shot, std::ostream* os) { *os << shot.mode << '_' << shot.language; }
};

// The four cases a screen is checked in, and the test name of each ("light_en" …).
inline auto themesAndLanguages()
{
    return ::testing::Values(ScreenshotShot { "light", "en" }, ScreenshotShot { "dark", "en" }, ScreenshotShot { "light", "ar" },
        ScreenshotShot { "dark", "ar" });
}
inline std::string shotName(const ::testing::TestParamInfo<ScreenshotShot>& info)
{
    return std::string(info.param.mode) + "_" + info.param.language;
}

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

// Compares image with the reference of that name in dir (at most 2 % of the pixels may
// differ; the actual image goes to the temp directory when they do). With
// VELMORA_UPDATE_SCREENSHOTS=1 it writes the reference instead and skips.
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
