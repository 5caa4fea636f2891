#pragma once

// One finished connection, as kept in the connection history.

#include "app/runtime/app_error.h"
#include "app/runtime/json.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

class HistoryRecordError : public AppError {
public:
    explicit HistoryRecordError(const QString& message)
        : AppError(QStringLiteral("history_record"), message)
    {
    }
};

struct ConnectionHistoryEntry {
    QDateTime endedAt; // local time
    QString nodeName;
    double uploadMb = 0;
    double downloadMb = 0;
    qint64 durationSeconds = 0;
    std::optional<QString> server;
    std::optional<qint64> port;
    std::optional<QString> protocol;
    std::optional<QString> network;
    std::optional<QList<Json>> accessLog; // objects

    // "date" (local ISO 8601 without a zone), "node", "uploadMb", "downloadMb",
    // "durationSeconds", then the optional members that are set (accessLog only when not empty).
    Json toJson() const;
    // Lenient where the stored history allows it (a missing or unparseable date becomes now,
    // missing numbers 0); a member of the wrong kind throws HistoryRecordError.
    static ConnectionHistoryEntry fromJson(const Json& object);
};
