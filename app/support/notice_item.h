#pragma once

// One of the operator's notices as the client keeps it, the service's "notice.list" reply
// read into such notices, and the service's time values read as local date-times.

#include "app/runtime/app_error.h"
#include "app/runtime/json.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// A reply field of the wrong type; it fails the whole read.
class NoticeFormatError : public AppError {
public:
    explicit NoticeFormatError(const QString& message)
        : AppError(QStringLiteral("notice_format"), message)
    {
    }
};

struct NoticeItem {
    qint64 id = 0;
    QString title;
    QString content;
    // A notice without a creation time is never new and shows no date.
    std::optional<QDateTime> createdAt;
    std::optional<QDateTime> updatedAt;

    // From a normalized notice map; NoticeFormatError for an "id" that is not an integer.
    static NoticeItem fromJson(const Json& map);
    // The form the session cache keeps: times as Unix milliseconds.
    Json toCacheJson() const;
    static NoticeItem fromCacheJson(const Json& map);

    bool operator==(const NoticeItem&) const = default;
};

// "notice.list"'s "items", each map normalized to exactly "id", "title", "content",
// "created_at", "updated_at" (falling back to "createdAt" and "updatedAt"); other elements
// are skipped; anything but a list gives an empty list.
Json normalizeNoticeList(const Json& reply);

// Unix seconds (an integer from 1 to 253402300799) or a non-empty text: ISO-8601 first, then
// decimal seconds below 253402300799. Anything else, or a failed conversion, gives none.
std::optional<QDateTime> parseNoticeTime(const Json& value);

// Year, then month and day padded to two digits, joined by "-"; empty without a time.
QString formatNoticeDate(const std::optional<QDateTime>& createdAt);
