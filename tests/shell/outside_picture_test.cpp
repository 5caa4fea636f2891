// Pictures from outside are decoded as raster pictures only: the formats the raster decoder
// accepts by content, the bounds on the stated and the asked-for size (the chat tests hold a
// picture that states more than it holds), and every decoder of the
// client (chat thumbnails, the chat viewer and send paths, logos, notice images) refusing an SVG
// whose <image> would draw a local file.

#include "app/shell/kit/brand_logo.h"
#include "app/shell/kit/raster_picture.h"
#include "app/support/screens/chat_image_codec.h"
#include "app/support/screens/notice_image_loader.h"

#include "tests/support/inline_worker_executor.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

constexpr QRgb kLocalFileColour = 0xFF13F7A5;

QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    EXPECT_TRUE(writer.write(image)) << format;
    return out;
}

QImage filled(int w, int h, QRgb colour = 0xFF336699)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// One red pixel: Qt reads GIF but does not write it.
QByteArray oneRedPixelGif()
{
    static const unsigned char gif[] = { 'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0,
        1, 0, 0, 2, 2, 0x44, 1, 0, 0x3B };
    return QByteArray(reinterpret_cast<const char*>(gif), sizeof gif);
}

// A picture file of its own colour, and an SVG that draws it by its path.
struct LocalFileSvg {
    LocalFileSvg()
    {
        const QString png = dir.filePath(QStringLiteral("local.png"));
        filled(40, 40, kLocalFileColour).save(png);
        svg = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"40\" "
                             "height=\"40\"><image href=\"%1\" xlink:href=\"%1\" width=\"40\" height=\"40\"/></svg>")
                  .arg(png)
                  .toUtf8();
    }
    QTemporaryDir dir;
    QByteArray svg;
};

// Near the file's colour at the centre (a JPEG shifts it a little).
bool drawsTheLocalFile(const QImage& image)
{
    if (image.isNull())
        return false;
    const QRgb p = image.pixel(image.width() / 2, image.height() / 2);
    return qAbs(qRed(p) - qRed(kLocalFileColour)) < 12 && qAbs(qGreen(p) - qGreen(kLocalFileColour)) < 12
        && qAbs(qBlue(p) - qBlue(kLocalFileColour)) < 12;
}

} // namespace

TEST(RasterPictureTest, OnlyRasterFormatsAreDecodedByWhatTheContentIs)
{
    const LocalFileSvg local;
    const QImage picture = filled(24, 16);
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* format; // nullptr: refused
    };
    const Case cases[] = {
        { "png", encoded(picture, "png"), "png" },
        { "jpeg", encoded(picture, "jpeg"), "jpeg" },
        { "bmp", encoded(picture, "bmp"), "bmp" },
        { "gif", oneRedPixelGif(), "gif" },
        { "svg drawing a local file", local.svg, nullptr },
        { "svg without its declaration of size",
            QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"9\" height=\"9\"/></svg>"), nullptr },
        { "xpm", encoded(picture, "xpm"), nullptr },
        { "ppm", encoded(picture, "ppm"), nullptr },
        { "xbm", encoded(picture.convertToFormat(QImage::Format_Mono), "xbm"), nullptr },
        { "ico", encoded(picture, "ico"), nullptr },
        { "no picture", QByteArray("%PDF-1.4 not a picture"), nullptr },
        { "empty", QByteArray(), nullptr },
    };
    for (const Case& c : cases) {
        const std::optional<QByteArray> format = rasterPictureFormat(c.bytes);
        const std::optional<QImage> image = decodeRasterPicture(c.bytes);
        if (c.format) {
            EXPECT_EQ(format, QByteArray(c.format)) << c.name;
            ASSERT_TRUE(image) << c.name;
            EXPECT_EQ(image->size(), QString::fromLatin1(c.name) == QLatin1String("gif") ? QSize(1, 1) : QSize(24, 16)) << c.name;
        } else {
            EXPECT_EQ(format, std::nullopt) << c.name;
            EXPECT_EQ(image, std::nullopt) << c.name;
            EXPECT_EQ(rasterPictureSize(c.bytes), std::nullopt) << c.name;
        }
    }
    // The fixture does what it claims: Qt left to itself draws the local file.
    EXPECT_TRUE(drawsTheLocalFile(QImage::fromData(local.svg)));
}

TEST(RasterPictureTest, TheStatedAndTheAskedSizeAreBounded)
{
    const QByteArray png = encoded(filled(300, 100), "png");
    RasterDecodeOptions tight;
    tight.maxSide = 299;
    EXPECT_EQ(decodeRasterPicture(png, tight), std::nullopt);
    tight.maxSide = 300;
    tight.maxPixels = 29'999;
    EXPECT_EQ(decodeRasterPicture(png, tight), std::nullopt);
    tight.maxPixels = 30'000;
    EXPECT_EQ(rasterPictureSize(png, tight), QSize(300, 100));

    RasterDecodeOptions huge;
    huge.size = [](QSize) { return QSize(100'000, 100'000); };
    EXPECT_EQ(decodeRasterPicture(png, huge), std::nullopt) << "the size asked for is bounded too";

    RasterDecodeOptions fitted;
    fitted.size = fitRasterWithin(QSize(60, 60));
    EXPECT_EQ(decodeRasterPicture(png, fitted)->size(), QSize(60, 20));
    fitted.size = fitRasterWithin(QSize(1000, 1000));
    EXPECT_EQ(decodeRasterPicture(png, fitted)->size(), QSize(300, 100)) << "never enlarged";

    InlineWorkerExecutor worker;
    const Future<std::optional<QImage>> decoded = decodeRasterPictureInWorker(png, fitted, &worker);
    ASSERT_TRUE(decoded.isReady());
    EXPECT_EQ(worker.calls, 1);
    EXPECT_EQ(decoded.result()->size(), QSize(300, 100));
}

TEST(RasterPictureTest, EveryDecoderOfOutsidePicturesRefusesAnSvg)
{
    const LocalFileSvg local;
    const QByteArray png = encoded(filled(40, 40, kLocalFileColour), "png");
    InlineWorkerExecutor worker;
    struct Decoder {
        const char* name;
        std::function<QImage(const QByteArray&)> decode;
    };
    const Decoder decoders[] = {
        { "chat thumbnail", [](const QByteArray& b) { return chatThumbnailImage(b, 2.0).value_or(QImage()); } },
        { "chat picture", [](const QByteArray& b) { return decodeChatImage(b, QSize(100, 100)).value_or(QImage()); } },
        { "chat viewer",
            [](const QByteArray& b) { return decodeRasterPicture(b, chatFullImageDecode(QSize(1920, 1080))).value_or(QImage()); } },
        // The send paths hand back bytes: what they pass on must not be a drawing of the file.
        { "chat downscale", [](const QByteArray& b) { return QImage::fromData(downscaleChatImage(b), "jpeg"); } },
        { "chat metadata strip", [](const QByteArray& b) { return QImage::fromData(stripChatImageMetadata(b), "png"); } },
        { "logo", [](const QByteArray& b) { return BrandLogo::decodeLogo(b, 48); } },
        { "notice image",
            [&worker](const QByteArray& b) {
                NoticeImageLoader loader(
                    [b](DownloadRequest r) -> QCoro::Task<DownloadReply> {
                        co_return DownloadReply { 200, {}, r.url, b };
                    },
                    &worker);
                const QUrl url(QStringLiteral("https://cdn.velmora.app/picture.png"));
                loader.image(url);
                QCoreApplication::processEvents();
                return loader.image(url).value_or(QImage());
            } },
    };
    for (const Decoder& d : decoders) {
        EXPECT_FALSE(drawsTheLocalFile(d.decode(local.svg))) << d.name;
        EXPECT_TRUE(drawsTheLocalFile(d.decode(png))) << d.name << " decodes a PNG";
    }
    EXPECT_EQ(downscaleChatImage(local.svg), local.svg) << "passed on unchanged, as bytes that are no picture";
}
