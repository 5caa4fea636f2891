// What a chat picture becomes before it is sent, and how pictures are decoded for the page: the
// downscaled sizes, the metadata that never leaves (EXIF, text chunks, comments, trailers), an
// EXIF orientation applied instead of lost, bytes that are no picture, the decode bound, and the
// viewer's and thumbnails' decode sizes.

#include "app/support/chat_image_sizes.h"
#include "app/support/chat_picture_metadata.h"
#include "app/support/screens/chat_image_codec.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QtEndian>

namespace {

QByteArray encoded(const QImage& image, const char* format, int quality = 90)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return out;
}

QImage gradient(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, 128));
    return image;
}

QSize sizeOf(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer).size();
}

QByteArray segment(quint8 marker, const QByteArray& body)
{
    QByteArray s;
    s.append(char(0xFF));
    s.append(char(marker));
    char length[2];
    qToBigEndian(quint16(body.size() + 2), length);
    s.append(length, 2);
    return s + body;
}

// An APP1 EXIF segment with an orientation and a GPS-looking text.
QByteArray exifSegment(quint16 orientation)
{
    QByteArray tiff("MM\0*\0\0\0\x08", 8);
    tiff.append(QByteArray("\0\x01", 2)); // one entry
    tiff.append(QByteArray("\x01\x12\0\x03\0\0\0\x01", 8));
    char value[2];
    qToBigEndian(orientation, value);
    tiff.append(value, 2);
    tiff.append(QByteArray("\0\0\0\0\0\0", 6)); // padding, no next IFD
    tiff.append("GPS 52.5200 N 13.4050 E");
    return segment(0xE1, QByteArray("Exif\0\0", 6) + tiff);
}

QByteArray jpegWithMetadata(const QImage& image, quint16 orientation)
{
    const QByteArray plain = encoded(image, "JPEG");
    return plain.left(2) + exifSegment(orientation) + segment(0xFE, "camera serial 12345") + plain.mid(2) + "TRAILER location data";
}

quint32 crc32(const QByteArray& data)
{
    quint32 c = 0xFFFFFFFF;
    for (const char byte : data) {
        c ^= quint8(byte);
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
    }
    return ~c;
}

QByteArray pngChunk(const QByteArray& type, const QByteArray& data)
{
    char length[4], crc[4];
    qToBigEndian(quint32(data.size()), length);
    qToBigEndian(crc32(type + data), crc);
    return QByteArray(length, 4) + type + data + QByteArray(crc, 4);
}

} // namespace

TEST(ChatPictureDownscale, TheLongerSideBecomes1920)
{
    struct Case {
        QSize given;
        QSize sent;
    };
    const Case cases[] = {
        { { 4000, 3000 }, { 1920, 1440 } },
        { { 1000, 3000 }, { 640, 1920 } },
        { { 1920, 1920 }, { 1920, 1920 } },
        { { 3000, 3000 }, { 1920, 1920 } },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(downscaledChatImageSize(c.given), c.sent) << c.given.width() << "x" << c.given.height();
        QImage image = gradient(c.given.width(), c.given.height());
        image.setText(QStringLiteral("Comment"), QStringLiteral("taken at home"));
        const QByteArray out = downscaleChatImage(encoded(image, "PNG"));
        EXPECT_TRUE(isJpeg(out));
        EXPECT_EQ(sizeOf(out), c.sent);
        EXPECT_FALSE(out.contains("taken at home"));
    }
}

TEST(ChatPictureDownscale, ACameraPhotoBeyondAFullSizeDecodeIsStillSentShrunk)
{
    // 8000 x 6000 at four bytes a pixel is more than Qt allocates for one picture (128 MB).
    QImage photo(8000, 6000, QImage::Format_RGB888);
    photo.fill(QColor(40, 90, 160));
    const QByteArray jpeg = encoded(photo, "JPEG", 80);
    photo = QImage();
    ASSERT_TRUE(QImage::fromData(jpeg).isNull()) << "the photo must be beyond a full-size decode";
    const QByteArray out = downscaleChatImage(jpeg);
    EXPECT_TRUE(isJpeg(out));
    EXPECT_EQ(sizeOf(out), QSize(1920, 1440));
    EXPECT_LE(out.size(), 4'194'304);
}

TEST(ChatPictureDownscale, BytesThatAreNoPictureStayAsTheyAre)
{
    const QByteArray notAPicture("%PDF-1.4 not a picture at all");
    EXPECT_EQ(downscaleChatImage(notAPicture), notAPicture);
    EXPECT_EQ(stripChatImageMetadata(notAPicture), notAPicture);
}

TEST(ChatPictureMetadata, AJpegLosesItsExifCommentsAndTrailerButNotItsPixels)
{
    const QImage image = gradient(64, 48);
    const QByteArray withMetadata = jpegWithMetadata(image, 1);
    ASSERT_TRUE(withMetadata.contains("GPS 52.5200"));
    const QByteArray out = stripChatImageMetadata(withMetadata);
    EXPECT_FALSE(out.contains("Exif"));
    EXPECT_FALSE(out.contains("GPS"));
    EXPECT_FALSE(out.contains("camera serial"));
    EXPECT_FALSE(out.contains("TRAILER"));
    EXPECT_EQ(sizeOf(out), QSize(64, 48));
    // The scan is kept byte for byte: no second compression.
    const QByteArray plain = encoded(image, "JPEG");
    EXPECT_EQ(out, plain);
}

TEST(ChatPictureMetadata, ATurnedJpegIsTurnedUprightInstead)
{
    const QByteArray sideways = jpegWithMetadata(gradient(64, 32), 6);
    EXPECT_EQ(jpegExifOrientation(sideways), 6);
    const QByteArray out = stripChatImageMetadata(sideways);
    EXPECT_FALSE(out.contains("GPS"));
    EXPECT_EQ(jpegExifOrientation(out), 1);
    EXPECT_EQ(sizeOf(out), QSize(32, 64));
}

TEST(ChatPictureMetadata, APngKeepsOnlyItsImageChunks)
{
    QImage image = gradient(40, 30);
    image.setText(QStringLiteral("Location"), QStringLiteral("52.52N 13.40E"));
    QByteArray png = encoded(image, "PNG");
    ASSERT_TRUE(png.contains("52.52N"));
    // An eXIf chunk before IEND, and data after it.
    const qsizetype iend = png.indexOf("IEND") - 4;
    png = png.left(iend) + pngChunk("eXIf", "MM\0*exif-with-gps") + png.mid(iend) + "trailing";
    const QByteArray out = stripChatImageMetadata(png);
    EXPECT_TRUE(isPng(out));
    EXPECT_FALSE(out.contains("52.52N"));
    EXPECT_FALSE(out.contains("eXIf"));
    EXPECT_FALSE(out.contains("trailing"));
    EXPECT_EQ(sizeOf(out), QSize(40, 30));
    EXPECT_EQ(QImage::fromData(out).pixel(5, 5), image.pixel(5, 5));
}

TEST(ChatPictureMetadata, BrokenStructuresAreNotPassedOn)
{
    const QByteArray jpeg = jpegWithMetadata(gradient(16, 16), 1);
    EXPECT_EQ(stripJpegMetadata(jpeg.left(40)), std::nullopt) << "a cut segment";
    const QByteArray png = encoded(gradient(8, 8), "PNG");
    EXPECT_EQ(stripPngMetadata(png.left(png.size() - 6)), std::nullopt) << "no IEND";
    // Another format is re-encoded to its pixels.
    QImage gif = gradient(8, 8);
    const QByteArray bmp = encoded(gif, "BMP");
    const QByteArray out = stripChatImageMetadata(bmp);
    EXPECT_TRUE(isPng(out));
    EXPECT_EQ(sizeOf(out), QSize(8, 8));
}

TEST(ChatPictureDecoding, PicturesBeyondTheBoundAreNotDecoded)
{
    // A PNG header that states 20000 x 20000 pixels.
    QByteArray header("\x89PNG\r\n\x1a\n", 8);
    char ihdr[13] = {};
    qToBigEndian(quint32(20000), ihdr);
    qToBigEndian(quint32(20000), ihdr + 4);
    ihdr[8] = 8;
    ihdr[9] = 2;
    const QByteArray bomb = header + pngChunk("IHDR", QByteArray(ihdr, 13)) + pngChunk("IEND", QByteArray());
    EXPECT_EQ(decodeChatImage(bomb), std::nullopt);
    EXPECT_EQ(chatThumbnailImage(bomb, 2.0), std::nullopt);
    const std::optional<QImage> thumb = chatThumbnailImage(encoded(gradient(800, 400), "PNG"), 2.0);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->size(), QSize(400, 200));
}

TEST(ChatPictureSizes, TheViewerDecodesAtMostFourDisplays)
{
    EXPECT_EQ(fullImageTargetSize(8000, 6000, 1920, 1080), QSize(3326, 2494));
    EXPECT_EQ(fullImageTargetSize(3000, 2000, 1920, 1080), QSize(3000, 2000));
    EXPECT_EQ(fullImageTargetSize(10, 10, 0, 0), QSize(2, 2));
    EXPECT_EQ(chatThumbnailDecodeSide(1.0), 200);
    EXPECT_EQ(chatThumbnailDecodeSide(1.25), 250);
    EXPECT_EQ(chatThumbnailDecodeSide(0.0), 1);
    EXPECT_EQ(chatBubbleMaxWidth(400), 300);
    EXPECT_EQ(chatBubbleMaxWidth(1000), 520);
}
