#pragma once

// One download through the transport's front door (HttpDownloads, DownloadStream) and what
// it answers. Every download names its own bounds: how many body bytes it may take, how
// long it may run, which redirects it follows, its TLS context and its route. What a
// service, a node or an operator's page sends is untrusted, so none of them has a default
// that lets a reply grow or last without end.

#include "app/runtime/clock.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <optional>

enum class DownloadRedirects {
    // A 3xx answer is the answer; nothing is followed.
    refuse,
    // Followed only to the same scheme, host and port.
    sameOrigin,
    // Followed anywhere except from https to http.
    noDowngrade,
};

struct DownloadRequest {
    QUrl url; // http or https
    QByteArray method = QByteArrayLiteral("GET");
    std::optional<QByteArray> body; // sent as it is; only on the direct route
    QList<QPair<QByteArray, QByteArray>> headers;

    // The most body bytes the download takes: a declared length over it is refused before
    // the body is read, a body growing past it is cut off (DownloadTooLargeError). Required
    // for HttpDownloads::fetch; a DownloadStream whose reader only counts the bytes may leave
    // it at 0 (unbounded): the bytes held unread stay within the stream's read buffer anyway.
    qint64 sizeCap = 0;

    // The whole download, every redirect hop and the body included. Required.
    Duration timeout { 0 };
    // Until the request has gone out.
    std::optional<Duration> connectTimeout;
    // Until the response head: counted from the request going out when connectTimeout is
    // set, else from the start of the hop.
    std::optional<Duration> headTimeout;
    // The longest wait for the next part of the body.
    std::optional<Duration> idleTimeout;

    DownloadRedirects redirects = DownloadRedirects::refuse;
    int maxRedirects = 5;

    // None: the application's one TLS context (SecureSocketContextProvider). The runtime
    // client keeps connections by host and port, so a connection it keeps alive may serve the
    // next request to that host whatever that one names; only tests name another context.
    std::optional<QSslConfiguration> tls;
    // The HTTP proxy on 127.0.0.1 the request goes through; none: direct, never through a
    // system or application proxy.
    std::optional<quint16> httpProxyPort;

    // The clock the limits run on; none: the process clock.
    Clock* clock = nullptr;
};

// The head of the response that answered (the last hop of a followed redirect).
struct DownloadHead {
    int status = 0;
    QMap<QString, QString> headers; // names lower-cased
    std::optional<qint64> contentLength; // as declared
    QUrl url; // of the hop that answered
};

struct DownloadReply {
    int status = 0;
    QMap<QString, QString> headers; // names lower-cased
    QUrl url;
    QByteArray body;
};
