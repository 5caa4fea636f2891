#pragma once

// A one-request HTTP GET client as the bootstrap and the transport document fetch use it:
// the head first, then the body, read in chunks and refused once it passes a limit. Redirects
// are never followed. One request per client; close() cancels what still runs.
//
// Main thread.

#include "app/runtime/clock.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>

#include <optional>

struct HttpResponseHead {
    int status = 0;
    QMap<QString, QString> headers; // names lower-cased
    std::optional<qint64> contentLength; // as declared
};

class HttpRequestClient {
public:
    virtual ~HttpRequestClient() = default;

    virtual void setTimeLimit(Duration limit) = 0;
    // Sends the GET and answers its head. Transport failures are raised.
    virtual QCoro::Task<HttpResponseHead> get(QUrl url, QMap<QString, QString> headers) = 0;
    // The body of the request sent; none when it passed maxBytes (reading then stops and the
    // rest is cancelled).
    virtual QCoro::Task<std::optional<QByteArray>> readBody(qint64 maxBytes) = 0;
    // Fails the request still running and refuses further use ("Client closed").
    virtual void close() = 0;
    virtual bool isClosed() const = 0;
};
