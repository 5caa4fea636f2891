#include "app/support/screens/chat_image_codec.h"

#include "app/support/chat_image_sizes.h"
#include "app/support/chat_picture_metadata.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageWriter>
#include <QPainter>

namespace {

RasterDecodeOptions chatDecode(RasterDecodeSize size)
{
    RasterDecodeOptions options;
    options.size = std::move(size);
    options.maxSide = kMaxDecodeSide;
    options.maxPixels = kMaxDecodePixels;
    return options;
}

// Applies the orientation; refuses what is no raster picture or beyond the bounds up front.
std::optional<QImage> readBounded(const QByteArray& bytes, QSize bound)
{
    return decodeRasterPicture(bytes, chatDecode(fitRasterWithin(bound)));
}

// Only the pixels, in sRGB, on white where the picture was transparent: no text keys, no
// profile, nothing a writer could carry into the file.
QImage pixelsOnly(const QImage& source, QSize size)
{
    QImage converted = source;
    if (converted.colorSpace().isValid() && converted.colorSpace() != QColorSpace(QColorSpace::SRgb))
        converted.convertToColorSpace(QColorSpace::SRgb);
    QImage out(size, QImage::Format_RGB32);
    out.fill(Qt::white);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(QPoint(0, 0), size), converted);
    painter.end();
    return out;
}

QByteArray encode(const QImage& image, const char* format, int quality)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (!writer.write(image))
        return {};
    return out;
}

} // namespace

QByteArray downscaleChatImage(const QByteArray& bytes)
{
    // Decoded straight at the size it is sent at: the reader turns it by its orientation after.
    const std::optional<QImage> image
        = decodeRasterPicture(bytes, chatDecode([](QSize stated) { return downscaledChatImageSize(stated); }));
    if (!image)
        return bytes;
    const QSize target = downscaledChatImageSize(image->size());
    const QImage scaled = image->size() == target ? *image : image->scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QByteArray jpeg = encode(pixelsOnly(scaled, target), "jpeg", kChatImageJpegQuality);
    return jpeg.isEmpty() ? bytes : jpeg;
}

QByteArray stripChatImageMetadata(const QByteArray& bytes)
{
    if (isJpeg(bytes)) {
        if (jpegExifOrientation(bytes) != 1) {
            // Without its EXIF the picture would lie on its side: it is turned upright instead.
            if (const std::optional<QImage> image = readBounded(bytes, {})) {
                const QByteArray jpeg = encode(pixelsOnly(*image, image->size()), "jpeg", kChatImageJpegQuality);
                if (!jpeg.isEmpty())
                    return jpeg;
            }
        }
        if (const std::optional<QByteArray> stripped = stripJpegMetadata(bytes))
            return *stripped;
    }
    if (isPng(bytes)) {
        if (const std::optional<QByteArray> stripped = stripPngMetadata(bytes))
            return *stripped;
    }
    // Another format, or a file whose structure does not parse: its pixels, as a PNG.
    const std::optional<QImage> image = readBounded(bytes, {});
    if (!image)
        return bytes;
    QImage pixels = image->convertToFormat(image->hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    QImage plain(pixels.constBits(), pixels.width(), pixels.height(), pixels.bytesPerLine(), pixels.format());
    const QByteArray png = encode(plain.copy(), "png", -1);
    return png.isEmpty() ? bytes : png;
}

std::optional<QImage> decodeChatImage(const QByteArray& bytes, QSize bound)
{
    return readBounded(bytes, bound);
}

RasterDecodeOptions chatThumbnailDecode(double devicePixelRatio)
{
    const int side = chatThumbnailDecodeSide(devicePixelRatio);
    return chatDecode(fitRasterWithin(QSize(side, side)));
}

std::optional<QImage> chatThumbnailImage(const QByteArray& bytes, double devicePixelRatio)
{
    return decodeRasterPicture(bytes, chatThumbnailDecode(devicePixelRatio));
}

RasterDecodeOptions chatFullImageDecode(QSize displaySize)
{
    return chatDecode([displaySize](QSize stated) {
        return fullImageTargetSize(stated.width(), stated.height(), displaySize.width(), displaySize.height());
    });
}
