#include "app/shell/kit/raster_picture.h"

#include "app/runtime/worker_executor.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>
#include <array>

namespace {

bool isRasterFormat(const QByteArray& format)
{
    static const std::array<QByteArray, 6> raster { QByteArrayLiteral("png"), QByteArrayLiteral("jpeg"), QByteArrayLiteral("jpg"),
        QByteArrayLiteral("gif"), QByteArrayLiteral("webp"), QByteArrayLiteral("bmp") };
    const QByteArray lower = format.toLower();
    return std::find(raster.begin(), raster.end(), lower) != raster.end();
}

bool withinBounds(QSize size, const RasterDecodeOptions& options)
{
    return size.isValid() && !size.isEmpty() && size.width() <= options.maxSide && size.height() <= options.maxSide
        && qint64(size.width()) * size.height() <= options.maxPixels;
}

// A reader over the bytes whose format comes from their content alone (never from a name), and
// is a raster one: the check is made before the reader reads a pixel.
struct RasterReader {
    explicit RasterReader(const QByteArray& bytes)
    {
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        reader.setDevice(&buffer);
        reader.setDecideFormatFromContent(true);
    }
    bool isRaster() { return isRasterFormat(reader.format()); }

    QBuffer buffer;
    QImageReader reader;
};

} // namespace

RasterDecodeSize fitRasterWithin(QSize bound)
{
    return [bound](QSize stated) {
        if (!bound.isValid() || (stated.width() <= bound.width() && stated.height() <= bound.height()))
            return stated;
        return stated.scaled(bound, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    };
}

std::optional<QByteArray> rasterPictureFormat(const QByteArray& bytes)
{
    RasterReader r(bytes);
    if (!r.isRaster())
        return std::nullopt;
    return r.reader.format().toLower();
}

std::optional<QSize> rasterPictureSize(const QByteArray& bytes, const RasterDecodeOptions& options)
{
    RasterReader r(bytes);
    if (!r.isRaster())
        return std::nullopt;
    const QSize stated = r.reader.size();
    if (!withinBounds(stated, options))
        return std::nullopt;
    return stated;
}

std::optional<QImage> decodeRasterPicture(const QByteArray& bytes, const RasterDecodeOptions& options)
{
    RasterReader r(bytes);
    if (!r.isRaster())
        return std::nullopt;
    const QSize stated = r.reader.size();
    if (!withinBounds(stated, options))
        return std::nullopt;
    const QSize wanted = options.size ? options.size(stated) : stated;
    if (!withinBounds(wanted, options))
        return std::nullopt;
    if (wanted != stated)
        r.reader.setScaledSize(wanted);
    r.reader.setAutoTransform(options.applyOrientation);
    QImage image;
    if (!r.reader.read(&image) || image.isNull())
        return std::nullopt;
    return image;
}

Future<std::optional<QImage>> decodeRasterPictureInWorker(QByteArray bytes, RasterDecodeOptions options, WorkerExecutor* worker)
{
    WorkerExecutor& on = worker ? *worker : WorkerExecutor::pool();
    return on.call([bytes = std::move(bytes), options = std::move(options)] { return decodeRasterPicture(bytes, options); });
}
