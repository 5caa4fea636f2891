#pragma once

// One support chat message as the service sends it, with the two fields that live only on this
// client (a failed send and the picture bytes to send again), and one "cs.history" answer.

#include "app/runtime/json.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

struct CsChatMessage {
    qint64 seq = 0;
    QString role = QStringLiteral("system");
    QString contentType = QStringLiteral("text");
    std::optional<QString> text;
    QString createdAt;
    bool failed = false;
    std::optional<QByteArray> localImage;

    bool isUser() const { return role == QLatin1String("user"); }
    bool isImage() const { return contentType == QLatin1String("image"); }

    // Absent or null members take their defaults; a number for "seq" is cut to an integer.
    // Throws CsChatError (format) for "seq" that is no number or a text member that is no text.
    static CsChatMessage fromJson(const Json& object);
    // Exactly seq, role, content_type, text (null when absent), created_at, in that order.
    Json toJson() const;

    // A message of this client that could not be sent, dated now.
    static CsChatMessage failedLocal(const QString& contentType, std::optional<QString> text, std::optional<QByteArray> image);
};

struct CsChatHistory {
    QString status = QStringLiteral("open");
    QList<CsChatMessage> messages;
};

// The current time in UTC as ISO-8601 with milliseconds and "Z".
QString csChatTimestampNow();
