#pragma once

// Decoding of pictures that come from outside (the service, a logo host, a notice, the user's
// files). Only the raster formats PNG, JPEG, GIF, WebP and BMP are decoded, chosen by what the
// reader detects in the bytes before it reads any pixels: an SVG's <image href> would read a
// local file (and /dev/stdin would block), and the other formats' readers are not needed. The
// stated size is bounded before anything is allocated, and the picture is decoded straight to
// the size it is wanted at, so a large photo never exists at full size.
//
// Threads: decodeRasterPicture is a pure function of its arguments and runs on any thread;
// decodeRasterPictureInWorker is called on the main thread and its Future completes there.

#include "app/runtime/future.h"

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <functional>
#include <optional>

class WorkerExecutor;

// The size to decode at, from the picture's stated size. It must be callable on a worker, so it
// captures plain values only.
using RasterDecodeSize = std::function<QSize(QSize stated)>;

struct RasterDecodeOptions {
    // Empty: the stated size.
    RasterDecodeSize size;
    // The EXIF orientation is applied to the pixels.
    bool applyOrientation = true;
    // Bounds on the stated size and on the size asked for.
    int maxSide = 16384;
    qint64 maxPixels = 50'000'000;
};

// Fits within bound with the aspect kept, never enlarged, at least 1 x 1.
RasterDecodeSize fitRasterWithin(QSize bound);

// The format the reader detects in bytes ("png", "jpeg", "gif", "webp", "bmp") when it is one of
// the raster formats decoded here; none for any other format or for bytes that are no picture.
std::optional<QByteArray> rasterPictureFormat(const QByteArray& bytes);

// The stated size of a raster picture within the bounds; none otherwise.
std::optional<QSize> rasterPictureSize(const QByteArray& bytes, const RasterDecodeOptions& options = {});

// The picture, or none when it is no raster picture, is beyond the bounds or does not decode.
std::optional<QImage> decodeRasterPicture(const QByteArray& bytes, const RasterDecodeOptions& options = {});

// The same on a worker (the pool unless one is given): only the bytes and the image cross.
Future<std::optional<QImage>> decodeRasterPictureInWorker(
    QByteArray bytes, RasterDecodeOptions options = {}, WorkerExecutor* worker = nullptr);
