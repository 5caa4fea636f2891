#pragma once

// The values of one desktop QR login: the scope a request is bound to, the session whose code
// is shown, the journalled operation identifiers and a poll's answer.

#include "app/runtime/json.h"

#include <QString>

struct QrLoginScope {
    QString airportId;
    QString deviceId;
    qint64 sessionGeneration = 0;
    qint64 configGeneration = 0;
};

struct QrLoginSession {
    QString sid;
    QString qrContent;
    QString airportId;
    qint64 expiresInSeconds = 180;
    QString deviceId;
    qint64 sessionGeneration = 0;
    qint64 configGeneration = 0;
    QString channelSecret; // never part of the QR content
};

// The idempotency key of a request and its creation time in Unix seconds.
struct QrOperationRecord {
    QString id;
    qint64 createdAt = 0;
    bool operator==(const QrOperationRecord&) const = default;
};

enum class DesktopQrLoginStatusKind { pending, confirmed, consumed, expired, unknown, notFound };

struct QrLoginStatus {
    DesktopQrLoginStatusKind kind = DesktopQrLoginStatusKind::pending;
    QString sessionToken;
    Json userInfo = Json::object();
};
