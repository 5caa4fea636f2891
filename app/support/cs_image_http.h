#pragma once

// One exchange of the support chat's image endpoint through the transport's front door (the
// application's TLS context and User-Agent): redirects are never followed, a declared length
// over the limit is refused before the body is read, a body that grows past it while reading
// is cut off, and the whole exchange ends at connectionTimeout. One exchange per client;
// close() ends it forcibly.
//
// Threads: main thread.

#include "app/runtime/clock.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <memory>
#include <optional>

struct CsImageHttpRequest {
    QByteArray method; // "GET" or "POST"
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    std::optional<QByteArray> body;
    qint64 replyLimit = 0;
    Duration connectionTimeout = std::chrono::seconds(20); // the whole exchange
};

struct CsImageHttpReply {
    int status = 0;
    QByteArray body;
    // The declared length or the bytes read passed the limit; body is then incomplete.
    bool overLimit = false;
};

class CsImageHttp {
public:
    virtual ~CsImageHttp() = default;
    // The answer's status and body; transport failures (no answer at all) are raised.
    virtual QCoro::Task<CsImageHttpReply> exchange(CsImageHttpRequest request) = 0;
    virtual void close() = 0;

    // A client of the runtime's HTTP stack.
    static std::unique_ptr<CsImageHttp> create();
};
