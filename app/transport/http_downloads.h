#pragma once

// The transport's front door for downloads outside the service's API: a logo, a notice's
// picture, a chat image, a rule blob, the tools' probes. Each one is a DownloadRequest that
// carries its own size cap, time limits, redirect policy, TLS context and route; the bytes
// come back as they arrived, and what they mean (a picture, a document) is the caller's.
//
// Threads: main thread.

#include "app/transport/download_request.h"
#include "app/transport/download_stream.h"

#include <qcoro/qcorotask.h>

#include <memory>

class HttpDownloads {
public:
    // The whole body within the request's cap (which it must name) and limits. Throws what
    // DownloadStream::open and nextChunk throw; a status other than 2xx is an answer, not an
    // error: the caller decides.
    static QCoro::Task<DownloadReply> fetch(DownloadRequest request);
    // The same over a stream the caller made, so that it can close() it while it runs.
    static QCoro::Task<DownloadReply> fetch(std::shared_ptr<DownloadStream> stream);
};
