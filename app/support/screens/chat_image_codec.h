#pragma once

// The chat page's picture codec: what a picture becomes before it is sent, and how pictures
// from the service are decoded for the page. Decoding refuses pictures whose stated size is
// beyond kMaxDecodePixels, so a small file cannot make the page allocate gigabytes.
//
// Threads: pure functions of byte arrays; the page runs the send side in a worker.

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <optional>

inline constexpr qint64 kMaxDecodePixels = 50'000'000;
inline constexpr int kMaxDecodeSide = 16384;

// The picture scaled so that neither side exceeds 1920 (unscaled when both are within),
// re-encoded as JPEG at quality 82 with its orientation applied and nothing but its pixels
// (no EXIF, text or colour profile: colours are converted to sRGB first). The bytes unchanged
// when they cannot be decoded.
QByteArray downscaleChatImage(const QByteArray& bytes);

// The picture without its metadata. JPEG and PNG keep their encoding (a JPEG that is to be
// turned by its EXIF orientation is re-encoded upright instead); any other picture format is
// re-encoded as PNG; bytes that are no picture come back unchanged.
QByteArray stripChatImageMetadata(const QByteArray& bytes);

// The picture decoded to fit within bound (aspect kept, never enlarged); an empty bound decodes
// at full size. None when it does not decode or is larger than the decode limits.
std::optional<QImage> decodeChatImage(const QByteArray& bytes, QSize bound = {});

// A thumbnail: fits into the square chatThumbnailDecodeSide(devicePixelRatio).
std::optional<QImage> chatThumbnailImage(const QByteArray& bytes, double devicePixelRatio);
