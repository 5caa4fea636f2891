#pragma once

// The core's API exports as the transport calls them: one HTTP exchange through the core
// (coreTransportRequest) and the signature check of a transport document
// (coreTransportVerify). Each call runs on a short-lived worker that opens the core library
// again by the path the core bindings report, and exchanges only JSON text with it.
//
// Main thread; the native call itself runs on a worker.

#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

#include <optional>

class CoreLibraryAccess;

struct CoreTransportResult {
    Json result; // {"response": {"status", "headers"}} or {"error": {...}}
    QByteArray body; // the decoded "body_base64" of a response
};

class CoreApiTransport {
public:
    static constexpr qint64 maxBodyBytes = 16777216;
    static constexpr qint64 maxBodyBase64Chars = 22369624;

    explicit CoreApiTransport(CoreLibraryAccess& core);

    // None when the core is not available. A body above 16 MiB is not handed over: the result
    // is the clean error "body_limit". Throws ReplyFormatError for a response body that is not
    // base64 text within its limits, and whatever the native call raises.
    QCoro::Task<std::optional<CoreTransportResult>> request(Json coreRequest, QByteArray body);
    // False when the core is not available or does not confirm.
    QCoro::Task<bool> verify(QByteArray key, QString payload, QByteArray signature);

    // The core request's text with the body as "body_base64" (for the worker).
    static QByteArray requestText(Json coreRequest, const QByteArray& body);
    // Reads the core's result text (on any thread).
    static CoreTransportResult readResult(const QString& text);

private:
    QCoro::Task<std::optional<QString>> libraryPath();

    CoreLibraryAccess& m_core;
};
