#include "app/log/telemetry_event.h"

#include <array>

namespace {

struct TypeRow {
    TelemetryEventType type;
    const char* wire;
    EventLevel level;
};

// Connection-session events are routine; pin failures are errors; operational errors warn.
constexpr std::array<TypeRow, 6> kTypes { {
    { TelemetryEventType::operationalError, "operational_error", EventLevel::warning },
    { TelemetryEventType::certPinningFailed, "cert_pinning_failed", EventLevel::error },
    { TelemetryEventType::connectionSessionStart, "connection_session_start", EventLevel::info },
    { TelemetryEventType::connectionSessionConnected, "connection_session_connected", EventLevel::info },
    { TelemetryEventType::connectionSessionFailed, "connection_session_failed", EventLevel::warning },
    { TelemetryEventType::connectionSessionEnded, "connection_session_ended", EventLevel::info },
} };

const TypeRow& rowOf(TelemetryEventType type)
{
    for (const TypeRow& row : kTypes)
        if (row.type == type)
            return row;
    return kTypes[0];
}

void addOptionalKeys(Json& out, const TelemetryEvent& e, bool withLevel)
{
    if (e.eventSequence)
        out["event_sequence"] = *e.eventSequence;
    if (withLevel && e.level)
        out["event_level"] = eventLevelWireName(*e.level).toStdString();
    if (e.eventData.is_object() && !e.eventData.empty())
        out["event_data"] = e.eventData;
    if (e.traceId && !e.traceId->isEmpty())
        out["trace_id"] = e.traceId->toStdString();
}

} // namespace

QString telemetryEventWireName(TelemetryEventType type)
{
    return QString::fromLatin1(rowOf(type).wire);
}

std::optional<TelemetryEventType> telemetryEventTypeFromWire(const QString& wire)
{
    for (const TypeRow& row : kTypes)
        if (wire == QLatin1String(row.wire))
            return row.type;
    return std::nullopt;
}

EventLevel defaultEventLevel(TelemetryEventType type)
{
    return rowOf(type).level;
}

QString eventLevelWireName(EventLevel level)
{
    switch (level) {
    case EventLevel::debug:
        return QStringLiteral("debug");
    case EventLevel::info:
        return QStringLiteral("info");
    case EventLevel::warning:
        return QStringLiteral("warning");
    case EventLevel::error:
        return QStringLiteral("error");
    }
    return QStringLiteral("warning");
}

bool isSafeIdChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-' || u == u'.' || u == u':'
        || u == u'_';
}

bool isSafeId(const QString& text)
{
    if (text.isEmpty() || text.size() > 96)
        return false;
    const char16_t first = text.front().unicode();
    if (!((first >= u'a' && first <= u'z') || (first >= u'A' && first <= u'Z') || (first >= u'0' && first <= u'9')))
        return false;
    for (QChar c : text)
        if (!isSafeIdChar(c))
            return false;
    return true;
}

QString cutToCodePoints(const QString& text, int n)
{
    qsizetype i = 0;
    for (int points = 0; i < text.size() && points < n; ++points)
        i += (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ? 2 : 1;
    return text.left(i);
}

Json TelemetryEvent::storedForm() const
{
    Json out = Json::object();
    out["event_id"] = eventId.toStdString();
    out["device_id"] = deviceId.toStdString();
    out["event_type"] = telemetryEventWireName(type).toStdString();
    out["event_level"] = eventLevelWireName(effectiveLevel()).toStdString();
    out["timestamp"] = timestamp;
    if (eventData.is_object() && !eventData.empty())
        out["event_data"] = eventData;
    if (traceId && !traceId->isEmpty())
        out["trace_id"] = traceId->toStdString();
    if (eventSequence)
        out["event_sequence"] = *eventSequence;
    if (userId)
        out["user_id"] = userId->toStdString();
    if (isRealtime)
        out["is_realtime"] = true;
    return out;
}

Json TelemetryEvent::batchItemForm() const
{
    Json out = Json::object();
    out["event_id"] = eventId.toStdString();
    out["event_type"] = telemetryEventWireName(type).toStdString();
    out["timestamp"] = timestamp;
    addOptionalKeys(out, *this, true);
    return out;
}

Json TelemetryEvent::singleForm() const
{
    Json out = Json::object();
    out["event_id"] = eventId.toStdString();
    out["device_id"] = deviceId.toStdString();
    out["event_type"] = telemetryEventWireName(type).toStdString();
    out["timestamp"] = timestamp;
    addOptionalKeys(out, *this, true);
    return out;
}
