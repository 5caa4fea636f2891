#pragma once

// The chat page's picture codec: what a picture becomes before it is sent, and how pictures
// from the service are decoded for the page. Every decode goes through the raster decoder of
// the kit: PNG, JPEG, GIF, WebP and BMP only, a stated size within kMaxDecodeSide and
// kMaxDecodePixels (so a small file cannot make the page allocate gigabytes), decoded straight
// to the size wanted.
//
// Threads: pure functions of byte arrays; the page runs them in workers.

#include "app/shell/kit/raster_picture.h"

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <optional>

inline constexpr qint64 kMaxDecodePixels = 50'000'000;
inline constexpr int kMaxDecodeSide = 16384;

// The picture scaled so that neither side exceeds 1920 (unscaled when both are within),
// re-encoded as JPEG at quality 82 with its orientation applied and nothing but its pixels
// (no EXIF, text or colour profile: colours are converted to sRGB first). It is decoded at that
// size, so a camera photo beyond what Qt allocates at full size still shrinks. The bytes
// unchanged when they cannot be decoded.
QByteArray downscaleChatImage(const QByteArray& bytes);

// The picture without its metadata. JPEG and PNG keep their encoding (a JPEG that is to be
// turned by its EXIF orientation is re-encoded upright instead); any other picture format is
// re-encoded as PNG; bytes that are no raster picture come back unchanged.
QByteArray stripChatImageMetadata(const QByteArray& bytes);

// The picture decoded to fit within bound (aspect kept, never enlarged); an empty bound decodes
// at full size. None when it is no raster picture, does not decode or is larger than the
// decode limits.
std::optional<QImage> decodeChatImage(const QByteArray& bytes, QSize bound = {});

// A thumbnail: fits into the square chatThumbnailDecodeSide(devicePixelRatio).
std::optional<QImage> chatThumbnailImage(const QByteArray& bytes, double devicePixelRatio);
// How a thumbnail is decoded, for decodeRasterPictureInWorker.
RasterDecodeOptions chatThumbnailDecode(double devicePixelRatio);
// How the full-screen viewer decodes a picture for a display of that physical size.
RasterDecodeOptions chatFullImageDecode(QSize displaySize);
