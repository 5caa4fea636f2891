#include "app/runtime/local_time.h"

QDateTime parseLocalTimeOr(const std::optional<QString>& text, qint64 fallbackSeconds, const Clock& clock)
{
    if (text) {
        const QDateTime parsed = QDateTime::fromString(text->trimmed(), Qt::ISODateWithMs);
        if (parsed.isValid())
            return toLocalTime(parsed);
    }
    return clock.wallNow().addSecs(fallbackSeconds).toLocalTime();
}

QDateTime toLocalTime(const QDateTime& time)
{
    return time.timeSpec() == Qt::LocalTime ? time : time.toLocalTime();
}
