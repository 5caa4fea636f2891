#include "app/support/screens/notice_image_loader.h"

#include "app/runtime/spawn.h"
#include "app/shell/kit/raster_picture.h"
#include "app/transport/http_downloads.h"

#include <QPointer>

namespace {

constexpr qint64 kNoticeImageByteLimit = qint64(5) << 20;
// Wider than any notice card at any pixel ratio.
constexpr int kNoticeImageDecodeSide = 2048;

} // namespace

NoticeImageLoader::NoticeImageLoader(Fetch fetch, WorkerExecutor* worker, QObject* parent)
    : QObject(parent)
    , m_fetch(fetch ? std::move(fetch) : Fetch([](DownloadRequest r) { return HttpDownloads::fetch(std::move(r)); }))
    , m_worker(worker)
    , m_images(qsizetype(kKeptBytes / 1024))
{
}

DownloadRequest NoticeImageLoader::request(const QUrl& url)
{
    DownloadRequest request;
    request.url = url;
    request.sizeCap = kNoticeImageByteLimit;
    request.timeout = std::chrono::seconds(20);
    // A redirect could lead off the allowed hosts.
    request.redirects = DownloadRedirects::refuse;
    return request;
}

std::optional<QImage> NoticeImageLoader::image(const QUrl& url)
{
    if (const QImage* kept = m_images.object(url))
        return *kept;
    if (!m_running.contains(url) && !m_failed.contains(url)) {
        m_running.insert(url);
        ++m_started;
        spawn(load(url), QStringLiteral("notice picture"));
    }
    return std::nullopt;
}

QCoro::Task<void> NoticeImageLoader::load(QUrl url)
{
    const QPointer<NoticeImageLoader> self(this);
    std::optional<QImage> picture;
    try {
        QCoro::Task<DownloadReply> fetching = m_fetch(request(url));
        DownloadReply reply = co_await std::move(fetching);
        if (!self)
            co_return;
        if (reply.status >= 200 && reply.status <= 299) {
            RasterDecodeOptions options;
            options.size = fitRasterWithin(QSize(kNoticeImageDecodeSide, kNoticeImageDecodeSide));
            const Future<std::optional<QImage>> decoding = decodeRasterPictureInWorker(std::move(reply.body), std::move(options), m_worker);
            picture = co_await decoding;
        }
    } catch (...) {
        // Too large, too slow or failed: the picture stays out.
    }
    if (!self)
        co_return;
    m_running.remove(url);
    if (!picture || picture->isNull()) {
        m_failed.insert(url);
        co_return;
    }
    const qsizetype cost = std::max<qsizetype>(1, qsizetype(picture->sizeInBytes() / 1024));
    m_images.insert(url, new QImage(std::move(*picture)), cost);
    // Never from inside the layout or the paint that asked for the picture.
    QMetaObject::invokeMethod(
        this, [this, url] { emit imageReady(url); }, Qt::QueuedConnection);
}
