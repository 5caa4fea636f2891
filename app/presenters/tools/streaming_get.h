#pragma once

// One HTTP GET over the runtime's HTTP client (the process's TLS context and overrides),
// read as a stream of chunks, with time limits on the process clock: for the connection
// (until the request is sent), for the response head after that, and for the body between
// two chunks, so a server that stops sending can never hold a reader for ever. Redirects are
// followed, never from https to http. Direct, or through one HTTP proxy chosen at creation.
//
// Threads: main thread. One request per object; close() (or the destructor) drops the
// connection at once and fails what still waits.

#include "app/runtime/clock.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class StreamingGet {
public:
    struct Limits {
        Duration connect;
        Duration head;
        Duration idle;
    };

    // proxyPort: the HTTP proxy on 127.0.0.1 that every request goes through, read when the
    // request is sent; empty: direct, never through a system proxy.
    StreamingGet(Limits limits, std::function<int()> proxyPort, Clock& clock);
    ~StreamingGet();
    StreamingGet(const StreamingGet&) = delete;
    StreamingGet& operator=(const StreamingGet&) = delete;

    // Sends the request and answers the status of its response head. Throws TimeoutError
    // when the connection or the head takes too long, AppError("http_failed") with the
    // client's text when the request fails.
    QCoro::Task<int> open(QUrl url, QMap<QString, QString> headers);
    // The next part of the body; none at its end. Throws TimeoutError when no byte arrives
    // within the idle limit, AppError("http_failed") when the transfer breaks.
    QCoro::Task<std::optional<QByteArray>> nextChunk();
    void close();

    struct Exchange;

private:
    Limits m_limits;
    std::function<int()> m_proxyPort;
    Clock& m_clock;
    std::shared_ptr<Exchange> m_exchange;
};
