#pragma once

#include "app/transport/raw_response.h"

#include <qcoro/qcorotask.h>

#include <memory>

class SocketReader;

// Frames one HTTP/1.1 response off a pooled connection's buffer: the head, then a body
// by Content-Length, chunked encoding or until the peer closes, each within its cap.
// Every violation is an HttpFormatError. Bytes past the response stay in the buffer.
class HttpResponseReader {
public:
    static constexpr qsizetype headCap = 65536;
    static constexpr qsizetype bodyCap = 10485760;
    static constexpr qsizetype chunkLineCap = 8192;
    static constexpr int maxTrailerLines = 64;

    // The reader is shared so that a read abandoned at a time-out can still finish safely.
    // headRequest: the response answers a HEAD, so no body follows its head.
    static QCoro::Task<RawResponse> read(std::shared_ptr<SocketReader> reader, bool headRequest = false);

    static QCoro::Task<QByteArray> readUntil(std::shared_ptr<SocketReader> reader, QByteArray delimiter, qsizetype cap);
    static QCoro::Task<QByteArray> readExactly(std::shared_ptr<SocketReader> reader, qsizetype n);
};
