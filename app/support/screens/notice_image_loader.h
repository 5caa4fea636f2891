#pragma once

// The pictures of the announcements page, one loader for all its notices: each allowed URL is
// downloaded once through the transport's front door (5 MiB and 20 s at most, no redirect, the
// application's TLS context), decoded on a worker as a raster picture that fits 2048 x 2048,
// and kept for the documents that show it. A picture that fails or does not decode is not
// asked for again while the loader lives. The decoded pictures are kept within kKeptBytes;
// one pushed out is downloaded again when a document asks for it again.
//
// Threads: main thread. imageReady() is emitted from the event loop once the picture is there.

#include "app/transport/download_request.h"

#include <qcoro/qcorotask.h>

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QUrl>

#include <functional>
#include <optional>

class WorkerExecutor;

class NoticeImageLoader : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kKeptBytes = qint64(24) << 20;

    using Fetch = std::function<QCoro::Task<DownloadReply>(DownloadRequest)>;

    // fetch: HttpDownloads::fetch unless given; worker: the pool unless given.
    explicit NoticeImageLoader(Fetch fetch = {}, WorkerExecutor* worker = nullptr, QObject* parent = nullptr);

    // The download of an allowed picture.
    static DownloadRequest request(const QUrl& url);

    // The picture when it is there; otherwise none, and its download starts unless it is
    // running or has failed.
    std::optional<QImage> image(const QUrl& url);
    int downloadsStarted() const { return m_started; }

signals:
    void imageReady(const QUrl& url);

private:
    QCoro::Task<void> load(QUrl url);

    Fetch m_fetch;
    WorkerExecutor* m_worker;
    QCache<QUrl, QImage> m_images;
    QSet<QUrl> m_running;
    QSet<QUrl> m_failed;
    int m_started = 0;
};
