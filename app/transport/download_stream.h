#pragma once

// One download read part by part: the transport's front door for bodies that are counted or
// processed as they arrive (HttpDownloads::fetch reads a whole body through it). It runs on
// the process-wide runtime HTTP client (DownloadNetwork) with the application's User-Agent,
// sends each redirect hop itself as the request's policy allows (credentials stay behind on
// another origin) and keeps every limit of the request on its clock. The bytes held unread
// never pass the read buffer: the client stops reading the socket while it is full, so a
// source that sends without end costs no more memory than that.
//
// Threads: main thread. One request per stream; close() (or the destructor) drops the
// connection at once and fails what still waits with TransportStateError("Client closed").

#include "app/transport/download_request.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>

#include <memory>
#include <optional>

class DownloadStream {
public:
    // The most bytes the runtime client holds for a stream before its reader takes them.
    static constexpr qint64 kReadBufferBytes = 512 * 1024;

    explicit DownloadStream(DownloadRequest request);
    ~DownloadStream();
    DownloadStream(const DownloadStream&) = delete;
    DownloadStream& operator=(const DownloadStream&) = delete;

    // Sends the request and answers the head of the response that answers it. Throws
    // TimeoutError ("no connection within …", "no response within …", "no answer within …"
    // for the whole limit), DownloadTooLargeError for a declared length over the cap, the
    // transport's network errors (SocketError, TlsError, TimeoutError) when the request
    // fails, InvalidRequestError for a request it will not send.
    QCoro::Task<DownloadHead> open();
    // The next part of the body; none at its end. Throws TimeoutError ("no data for …", or
    // the whole limit), DownloadTooLargeError once the body passes the cap, a network error
    // when the transfer breaks.
    QCoro::Task<std::optional<QByteArray>> nextChunk();
    void close();

    const DownloadRequest& request() const;
    // The body bytes the runtime client holds that the reader has not taken yet.
    qint64 bytesUnread() const;

    struct Exchange;

private:
    std::shared_ptr<Exchange> m_exchange;
};
