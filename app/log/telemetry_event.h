#pragma once

// One telemetry event as the event report service keeps and sends it, with its three JSON
// forms: the stored form of the operational outbox, the item form of a batch and the single
// form. Also the safe-identifier rule that outbox identifiers follow.
//
// Threads: value type, any thread.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

enum class TelemetryEventType {
    operationalError,
    certPinningFailed,
    connectionSessionStart,
    connectionSessionConnected,
    connectionSessionFailed,
    connectionSessionEnded,
};

enum class EventLevel { debug, info, warning, error };

// "operational_error", "cert_pinning_failed", "connection_session_start", ...
QString telemetryEventWireName(TelemetryEventType type);
std::optional<TelemetryEventType> telemetryEventTypeFromWire(const QString& wire);
EventLevel defaultEventLevel(TelemetryEventType type);
// "warning"; the string form is "EventLevel." followed by this.
QString eventLevelWireName(EventLevel level);

// ASCII letters, digits and "-", ".", ":", "_".
bool isSafeIdChar(QChar c);
// 1 to 96 safe characters, the first a letter or a digit.
bool isSafeId(const QString& text);

// The first n Unicode code points of text (a surrogate pair counts once).
QString cutToCodePoints(const QString& text, int n);

struct TelemetryEvent {
    QString eventId;
    QString deviceId;
    TelemetryEventType type = TelemetryEventType::operationalError;
    std::optional<EventLevel> level;
    qint64 timestamp = 0; // whole seconds since the epoch
    Json eventData; // an object, or null when there is none
    std::optional<QString> traceId;
    std::optional<quint64> eventSequence;
    std::optional<QString> userId;
    bool isRealtime = false;

    EventLevel effectiveLevel() const { return level ? *level : defaultEventLevel(type); }

    Json storedForm() const;
    Json batchItemForm() const;
    Json singleForm() const;
};
