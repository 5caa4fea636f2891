#include "app/transport/http_downloads.h"

#include "app/transport/invalid_request_error.h"

QCoro::Task<DownloadReply> HttpDownloads::fetch(DownloadRequest request)
{
    QCoro::Task<DownloadReply> reading = fetch(std::make_shared<DownloadStream>(std::move(request)));
    co_return co_await std::move(reading);
}

QCoro::Task<DownloadReply> HttpDownloads::fetch(std::shared_ptr<DownloadStream> stream)
{
    const qint64 sizeCap = stream->request().sizeCap;
    // A body kept in memory always has its bound.
    if (sizeCap <= 0)
        throw InvalidRequestError(QStringLiteral("a download kept in memory needs its size cap"));
    QCoro::Task<DownloadHead> opening = stream->open();
    const DownloadHead head = co_await std::move(opening);
    DownloadReply reply { head.status, head.headers, head.url, {} };
    if (head.contentLength)
        reply.body.reserve(qsizetype(std::min(*head.contentLength, sizeCap)));
    while (true) {
        QCoro::Task<std::optional<QByteArray>> reading = stream->nextChunk();
        const std::optional<QByteArray> chunk = co_await std::move(reading);
        if (!chunk)
            break;
        reply.body += *chunk;
    }
    stream->close();
    co_return reply;
}
